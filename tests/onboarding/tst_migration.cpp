// The migration from Corvale on a private home: what it moves, what it keeps, what it says, and
// that a run with nothing left does nothing.

#include "capture/CaptureStateStore.h"
#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "onboarding/MigrationFromCorvale.h"
#include "platform/clock/FakeClock.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"
#include "platform/runningapps/FakeRunningApplications.h"
#include "platform/secrets/FakeSecretStore.h"
#include "service/Keychain.h"
#include "support/TempHome.h"
#include "support/TestKeychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace harkwell;

namespace {

// Every line the migration logs starts with this prefix. newMessages strips it, and it treats any
// other line carrying the product prefix as belonging to another area.
const QString kPrefix = QStringLiteral("[harkwell] migration from Corvale: ");
// These are the keyring services the old and the new device token live under. Tests plant items
// under the first and read the moved token back under the second.
const QString kOldService = QStringLiteral("corvale.mirelon");
const QString kNewService = QStringLiteral("app.harkwell.Harkwell");
// The predecessor's identifier, used both as a running application and as the name of its
// preferences suite file.
const QString kCorvale = QStringLiteral("app.corvale.Corvale");

// A file that cannot be opened reads as empty bytes, so a missing file and an empty file compare
// the same.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Content that does not parse, or is not an object, gives an empty object.
QJsonObject readObject(const QString& path) { return QJsonDocument::fromJson(readAll(path)).object(); }

QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(); }

bool exists(const QString& path) { return QFileInfo::exists(path); }

}  // namespace

// init makes a fresh temporary home and fresh fakes for every test function and every data row, so
// planted files, keyring items and counted log lines never carry over from one row to the next.
class MigrationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<Settings> m_settings;  // the application's, over the home's settings file
    // This is the fake keyring behind the test keychain. Tests plant items in it, make its writes
    // or reads fail, and inspect what it holds directly.
    std::unique_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<test::TestKeychain> m_keychain;
    std::unique_ptr<FakeRunningApplications> m_apps;
    std::unique_ptr<FakeClock> m_clock;
    // Counts the log lines already handed out, so each call to newMessages returns only the lines
    // written since the previous call.
    int m_logLinesSeen = 0;

    // The migration's messages logged since the last call, without the prefix. Lines of other
    // areas (the settings saying why a moved file does not decode) are theirs to test; every
    // line must still carry the product prefix.
    QStringList newMessages()
    {
        // Pending log writes are flushed first, so the lines of the run that just ended are in the
        // file before it is read.
        HarkwellLog::waitUntilWritten();
        const QStringList lines = QString::fromUtf8(readAll(Paths::logFile())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList messages;
        for (qsizetype i = m_logLinesSeen; i < lines.size(); ++i) {
            // A line with no space gives an empty section. It then fails the prefix test below and
            // is reported as unprefixed.
            const QString line = lines[i].section(QLatin1Char(' '), 1);  // behind the time stamp
            // Product lines from other areas are skipped rather than failed. Only a line with no
            // product prefix at all fails the test.
            if (line.startsWith(QLatin1String("[harkwell] ")) && !line.startsWith(kPrefix))
                continue;
            if (!line.startsWith(kPrefix)) {
                qWarning("unprefixed line: %s", qPrintable(line));
                // The single sentinel makes any comparison against the expected messages fail,
                // instead of quietly dropping the stray line.
                return {QStringLiteral("<unprefixed>")};
            }
            messages.append(line.mid(kPrefix.size()));
        }
        // Every line read is counted as seen, including the skipped lines of other areas.
        m_logLinesSeen = int(lines.size());
        return messages;
    }

    // Runs the whole migration once over the current fakes and returns only the lines it logged.
    QStringList run()
    {
        // The first dereference opens the unique_ptr; the second is TestKeychain's own, the same
        // one the child program uses when it calls run.
        MigrationFromCorvale::run(*m_settings, *m_apps, *m_clock, **m_keychain);
        return newMessages();
    }

    // Joins a path relative to the temporary home.
    QString home(const QString& relative) const { return m_home->path() + QLatin1Char('/') + relative; }

private slots:
    // The fake store is made before the test keychain that is built over it.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_settings = std::make_unique<Settings>(Settings::fileUrl());
        m_secrets = std::make_unique<FakeSecretStore>();
        m_keychain = std::make_unique<test::TestKeychain>(*m_secrets);
        m_apps = std::make_unique<FakeRunningApplications>();
        m_clock = std::make_unique<FakeClock>();
        // The quit test reads the elapsed time and the sleeps that were asked for from this clock.
        m_clock->setAutoAdvance(true);
        m_logLinesSeen = 0;
    }
    // Pending log lines are flushed while the home still exists, and the objects built over the
    // home go before the home itself is removed.
    void cleanup()
    {
        HarkwellLog::waitUntilWritten();
        m_keychain.reset();
        m_settings.reset();
        m_home.reset();
    }

    // Each row is a predecessor state that holds nothing to move.
    void nothingLeftMeansNothingHappens_data()
    {
        QTest::addColumn<QByteArray>("suite");  // the predecessor's defaults file; empty: none
        QTest::newRow("no trace at all") << QByteArray();
        // This key is dropped rather than carried, so on its own it gives the migration no reason
        // to start.
        QTest::newRow("only the dropped key") << QByteArray(R"({"corvale.loginItem.decided": true})");
        QTest::newRow("suite that does not parse") << QByteArray("{not json");
    }
    void nothingLeftMeansNothingHappens()
    {
        QFETCH(QByteArray, suite);
        // An empty row means no suite file is written at all.
        if (!suite.isEmpty())
            m_home->writeFile(Paths::preferencesFolder() + QStringLiteral("/app.corvale.Corvale.json"), suite);
        // A predecessor instance that never exits is registered. Since no quit request may follow,
        // the migration must find there is nothing to do before it asks anything to quit.
        m_apps->addInstance(kCorvale, FakeRunningApplications::kNever);

        // Not even "starting" may be logged, and neither the log file nor the support folder may
        // be created.
        QCOMPARE(run(), QStringList());
        QVERIFY(!exists(Paths::logFile()));
        QVERIFY(!exists(Paths::applicationSupport()));
        QVERIFY(m_apps->quitRequests().isEmpty());
        // A suite that does not parse, or that holds only the dropped key, is left exactly as it
        // was written.
        if (!suite.isEmpty())
            QCOMPARE(readAll(Defaults(kCorvale).filePath()), suite);
    }

    // The columns are the old settings bytes, whether the application already has its own
    // settings, the expected lines between "starting" and the outcome line, and whether the old
    // file stays.
    void settingsFile_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<bool>("harkwellHasSettings");
        QTest::addColumn<QStringList>("settingsLines");
        QTest::addColumn<bool>("oldRemains");

        QJsonObject full = AppSettings().toJson();
        full.insert(QStringLiteral("vaultPath"), QStringLiteral("/vaults/Work"));
        full.insert(QStringLiteral("vaultName"), QStringLiteral("Work"));
        // A full default record with a vault set is moved, and its line names the vault path
        // before the removal line.
        QTest::newRow("moved") << json(full) << false
                               << QStringList{"settings moved (vault /vaults/Work)", "removed ~/.corvale.json"} << false;
        // Settings harkwell could not read would be set aside at its first save: they stay, and the line says why.
        QTest::newRow("vault path not text")
            << QByteArray(R"({"vaultPath": 4})") << false << QStringList{"~/.corvale.json cannot be read by harkwell (…"} << true;
        // Unknown keys, one of them holding an array, make the file impossible to decode for the
        // application, so the file is kept.
        QTest::newRow("keys harkwell lacks") << QByteArray(R"({"b": [1, 2], "a": "x"})") << false
                                             << QStringList{"~/.corvale.json cannot be read by harkwell (…"} << true;
        QTest::newRow("a value harkwell does not know") << QByteArray(R"({"vaultPath": "/v", "timeBasis": "auto"})") << false
                                                        << QStringList{"~/.corvale.json cannot be read by harkwell (…"} << true;
        // When the application's own settings exist, the old file is removed without being moved,
        // and only the removal line is logged.
        QTest::newRow("harkwell's own settings win") << json(full) << true << QStringList{"removed ~/.corvale.json"} << false;
        // Input that is no JSON object at all gets a different line from input that parses but
        // fails to decode. Both kinds are left in place.
        const QStringList unreadable{"~/.corvale.json is unreadable; left in place, defaults used"};
        QTest::newRow("array") << QByteArray("[1, 2]") << false << unreadable << true;
        QTest::newRow("empty file") << QByteArray("") << false << unreadable << true;
        QTest::newRow("malformed") << QByteArray(R"({"vaultPath": )") << false << unreadable << true;
    }
    void settingsFile()
    {
        QFETCH(QByteArray, old);
        QFETCH(bool, harkwellHasSettings);
        QFETCH(QStringList, settingsLines);
        QFETCH(bool, oldRemains);

        // The old settings file sits at the root of the home, not in the preferences folder.
        const QString oldPath = m_home->writeFile(QStringLiteral(".corvale.json"), old);
        QByteArray ours;
        if (harkwellHasSettings) {
            AppSettings mine;
            mine.vaultName = QStringLiteral("Mine");
            ours = mine.encode();
            m_home->writeFile(Paths::settingsFile(), ours);
            // Settings is rebuilt so that it reads the file just written; the instance made in
            // init found no file.
            m_settings = std::make_unique<Settings>(Settings::fileUrl());
        }

        const QStringList messages = run();
        // The messages are framed by "starting" first and the outcome last, and the settings lines
        // are whatever lies between. For "moved" the list is starting, settings moved, removed,
        // done, so the middle holds two lines.
        QCOMPARE(messages.first(), QStringLiteral("starting"));
        const QStringList middle = messages.mid(1, messages.size() - 2);
        QCOMPARE(middle.size(), settingsLines.size());
        for (qsizetype i = 0; i < middle.size(); ++i) {
            const QString& expected = settingsLines[i];
            // An expected line that ends in an ellipsis matches as a prefix, because those lines
            // go on with the decoder's own error text.
            QVERIFY2(expected.endsWith(u'…') ? middle[i].startsWith(expected.chopped(1)) : middle[i] == expected,
                qPrintable(middle[i]));
        }
        // The outcome follows the old file: if the file is kept, the run is partial and continues
        // at the next launch.
        QCOMPARE(
            messages.last(), oldRemains ? QStringLiteral("partly done, continues at the next launch") : QStringLiteral("done"));
        QCOMPARE(exists(oldPath), oldRemains);

        if (harkwellHasSettings) {
            // The application's own settings file must be untouched, byte for byte.
            QCOMPARE(readAll(Paths::settingsFile()), ours);
        } else if (oldRemains) {
            // A kept old file leaves no settings file behind, and the live settings stay at their
            // defaults.
            QVERIFY(!exists(Paths::settingsFile()));
            QCOMPARE(m_settings->settings(), AppSettings());
        } else {
            // The same keys and values, pretty-printed with sorted keys; the application's settings follow.
            const QJsonObject moved = readObject(Paths::settingsFile());
            // The move keeps every key and value of the old object, while the layout on disk is
            // rewritten.
            QCOMPARE(moved, QJsonDocument::fromJson(old).object());
            QCOMPARE(readAll(Paths::settingsFile()), QJsonDocument(moved).toJson(QJsonDocument::Indented));
            if (moved.contains(QStringLiteral("vaultName")))
                QCOMPARE(m_settings->settings().vaultName, QStringLiteral("Work"));
        }
    }

    void deviceTokenAndAccounts_data()
    {
        QTest::addColumn<QString>("oldToken");  // empty: none
        QTest::addColumn<QString>("newToken");  // empty: none
        QTest::addColumn<bool>("storeWritesFail");
        QTest::addColumn<QStringList>("keychainLines");
        QTest::addColumn<QString>("tokenAfter");
        QTest::addColumn<bool>("oldItemsRemain");

        // This token has 40 characters. The log shows only its first twelve, while the
        // eight-character token of the next row is shown whole.
        const QString long40 = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCD");
        // These are the three removal lines for the old items, in the order the migration logs
        // them.
        const QStringList removed{"Keychain corvale.mirelon/mirelon_device_token removed",
            "Keychain corvale.mirelon/mirelon_username removed", "Keychain corvale.mirelon/mirelon_password removed"};
        QTest::newRow("long token moved") << long40 << QString() << false
                                          << QStringList{"device token abcdefghijkl moved to the harkwell Keychain item"}
                                                 + removed
                                          << long40 << false;
        QTest::newRow("short token shown whole")
            << QStringLiteral("8chars!!") << QString() << false
            << QStringList{"device token 8chars!! moved to the harkwell Keychain item"} + removed << QStringLiteral("8chars!!")
            << false;
        // When the application already holds a token, nothing is copied, yet the old items are
        // still removed.
        QTest::newRow("harkwell's token wins")
            << long40 << QStringLiteral("mine") << false << removed << QStringLiteral("mine") << false;
        // With writes failing the token cannot be copied: no old item is removed, and the new item
        // stays absent.
        QTest::newRow("copy fails: all kept")
            << long40 << QString() << true << QStringList{"could not copy the device token; the old item is kept"} << QString()
            << true;
        // Without an old token the token's removal line is dropped, but both account items are
        // still removed.
        QTest::newRow("no token: accounts still removed")
            << QString() << QString() << false << removed.mid(1) << QString() << false;
    }
    void deviceTokenAndAccounts()
    {
        QFETCH(QString, oldToken);
        QFETCH(QString, newToken);
        QFETCH(bool, storeWritesFail);
        QFETCH(QStringList, keychainLines);
        QFETCH(QString, tokenAfter);
        QFETCH(bool, oldItemsRemain);

        // An empty string means no item, so each row plants only the tokens it names.
        if (!oldToken.isEmpty())
            m_secrets->write(kOldService, QStringLiteral("mirelon_device_token"), oldToken.toUtf8());
        if (!newToken.isEmpty())
            m_secrets->write(kNewService, QStringLiteral("mirelon_device_token"), newToken.toUtf8());
        m_secrets->write(kOldService, QStringLiteral("mirelon_username"), "ada");
        m_secrets->write(kOldService, QStringLiteral("mirelon_password"), "secret");
        // Writes are made to fail only after the planting, so the planted items themselves still
        // land in the store.
        m_secrets->setFailWrites(storeWritesFail);

        const QStringList messages = run();
        // Only keyring lines lie between "starting" and the outcome, since nothing else is planted
        // in this test.
        QCOMPARE(messages.mid(1, messages.size() - 2), keychainLines);
        const auto token = m_secrets->item(kNewService, QStringLiteral("mirelon_device_token"));
        // An absent token compares as empty bytes, which matches an empty tokenAfter.
        QCOMPARE(token.value_or(QByteArray()), tokenAfter.toUtf8());
        QCOMPARE(m_secrets->item(kOldService, QStringLiteral("mirelon_username")).has_value(), oldItemsRemain);
        QCOMPARE(m_secrets->item(kOldService, QStringLiteral("mirelon_password")).has_value(), oldItemsRemain);
        // The old token item is checked only in rows that planted one.
        if (!oldToken.isEmpty())
            QCOMPARE(m_secrets->item(kOldService, QStringLiteral("mirelon_device_token")).has_value(), oldItemsRemain);
        QCOMPARE(messages.last(),
            oldItemsRemain ? QStringLiteral("partly done, continues at the next launch") : QStringLiteral("done"));
    }

    // A keyring that cannot be read (locked, or not answering) is not one without a token:
    // harkwell's own token is never replaced by the old one, and the old items stay for a later launch.
    void anUnreadableTokenIsNotReplaced()
    {
        const QString token = QStringLiteral("mirelon_device_token");
        m_secrets->write(kOldService, token, "old-token");
        m_secrets->write(kOldService, QStringLiteral("mirelon_username"), "ada");
        m_secrets->write(kNewService, token, "paired-token");
        // Reads under the new service fail, so the migration cannot tell whether a token is
        // already there.
        m_secrets->setFailReadsOf(kNewService);

        // Only the keychain step runs here, not the whole migration; its messages must still end
        // in the partial outcome.
        MigrationFromCorvale::migrateKeychainItems(**m_keychain);
        const QStringList messages = newMessages();
        QVERIFY2(messages.join('\n').contains("could not read harkwell's device token"), qPrintable(messages.join('\n')));
        QCOMPARE(messages.value(messages.size() - 1), QStringLiteral("partly done, continues at the next launch"));
        // The fake's stored items are inspected directly, past the reads that were made to fail.
        QCOMPARE(m_secrets->item(kNewService, token), std::optional<QByteArray>("paired-token"));
        QCOMPARE(m_secrets->item(kOldService, token), std::optional<QByteArray>("old-token"));
        QCOMPARE(m_secrets->item(kOldService, QStringLiteral("mirelon_username")), std::optional<QByteArray>("ada"));
    }

    // At launch the main thread never waits on the keyring: the Keychain items move on a thread of
    // their own, while the files move at once.
    void theLaunchMovesTheKeychainItemsOffTheMainThread()
    {
        // A leftover cache gives the file step work to do, so its lines appear in the log as well.
        m_home->writeFile(QStringLiteral(".corvale-cache.json"), "{}");
        m_secrets->write(kOldService, QStringLiteral("mirelon_device_token"), "abcdefghijklmnop");
        QFuture<void> keychain = MigrationFromCorvale::runAtLaunch(*m_settings, *m_apps, *m_clock, **m_keychain);
        // QTRY keeps polling, processing events between tries, until the background work has
        // finished or the default timeout passes.
        QTRY_VERIFY(keychain.isFinished());
        QCOMPARE(m_secrets->item(kNewService, QStringLiteral("mirelon_device_token")), QByteArray("abcdefghijklmnop"));
        QVERIFY(!m_secrets->item(kOldService, QStringLiteral("mirelon_device_token")));
        // There are three writes: the item planted here on this thread, then the move's write of
        // the new item and its removal of the old one.
        QCOMPARE(m_secrets->writeThreads().size(), 3);  // the item planted here, then the move's write and removal
        // The first write was the test's own; the two after it must come from some other thread.
        QVERIFY(!m_secrets->writeThreads().mid(1).contains(QThread::currentThread()));
        // The log holds two framed runs: the file step's, with its own "starting" and "done", and
        // after it the keychain step's, with the token move and the old item's removal.
        QCOMPARE(newMessages(), (QStringList{"starting", "removed the old scan cache (rebuilt in ~/xdg/cache/harkwell)", "done",
                                    "starting", "device token abcdefghijkl moved to the harkwell Keychain item",
                                    "Keychain corvale.mirelon/mirelon_device_token removed", "done"}));
    }

    void preferencesCarriedOver_data()
    {
        QTest::addColumn<QJsonObject>("suite");
        QTest::addColumn<QJsonObject>("standardBefore");
        QTest::addColumn<QJsonObject>("standardAfter");
        QTest::addColumn<QStringList>("lines");

        // The suite holds one key of each kind: a prefixed watermark, a window frame, a dropped
        // key and an unrelated key. Together they show what is carried, what is dropped and what
        // is left alone.
        const QJsonObject two{{"corvale.captureRetry.watermark", "2025-01-02T03:04:05.000Z"},
            {"NSWindow Frame CorvaleRecorder", "10 20 300 200"}, {"corvale.loginItem.decided", true}, {"unrelated", 1}};
        // Both the prefixed key and the window frame are renamed to the application's form; the
        // dropped key and the unrelated key are not carried.
        QTest::newRow("two values") << two << QJsonObject()
                                    << QJsonObject{{"harkwell.captureRetry.watermark", "2025-01-02T03:04:05.000Z"},
                                           {"NSWindow Frame HarkwellRecorder", "10 20 300 200"}}
                                    << QStringList{"2 preferences carried over (app.corvale.Corvale)"};
        // A key already set in the application's defaults keeps its value and is not counted, so
        // the count falls from two to one.
        QTest::newRow("one value, one already set")
            << two << QJsonObject{{"harkwell.captureRetry.watermark", "mine"}}
            << QJsonObject{{"harkwell.captureRetry.watermark", "mine"}, {"NSWindow Frame HarkwellRecorder", "10 20 300 200"}}
            << QStringList{"1 preference carried over (app.corvale.Corvale)"};
        // Keys are matched by their prefix, so a notice flag with any suffix is carried under the
        // new prefix.
        QTest::newRow("notice flags by prefix") << QJsonObject{{"corvale.envNotified.zsh-missing", true}} << QJsonObject()
                                                << QJsonObject{{"harkwell.envNotified.zsh-missing", true}}
                                                << QStringList{"1 preference carried over (app.corvale.Corvale)"};
        // When nothing is carried no line is logged, although the old key still leaves the suite.
        QTest::newRow("nothing new: no line")
            << QJsonObject{{"NSWindow Frame CorvaleRecorder", "old"}} << QJsonObject{{"NSWindow Frame HarkwellRecorder", "new"}}
            << QJsonObject{{"NSWindow Frame HarkwellRecorder", "new"}} << QStringList();
    }
    void preferencesCarriedOver()
    {
        QFETCH(QJsonObject, suite);
        QFETCH(QJsonObject, standardBefore);
        QFETCH(QJsonObject, standardAfter);
        QFETCH(QStringList, lines);

        m_home->writeFile(Paths::preferencesFolder() + QStringLiteral("/app.corvale.Corvale.json"), json(suite));
        // An empty object means the application has no defaults file yet.
        if (!standardBefore.isEmpty())
            m_home->writeFile(Paths::preferencesFolder() + QStringLiteral("/app.harkwell.Harkwell.json"), json(standardBefore));

        const QStringList messages = run();
        // The carried line, if there is one, is the only line between "starting" and the outcome;
        // an empty list means there is none.
        QCOMPARE(messages.mid(1, messages.size() - 2), lines);
        QCOMPARE(Defaults::standard().all(), standardAfter);
        // Carried, skipped and dropped keys all leave the suite; others stay.
        QJsonObject left = suite;
        // This models what the suite keeps: keys with either prefix go, whatever became of them.
        // In "two values" only {"unrelated": 1} is left.
        for (const QString& key : suite.keys())
            if (key.startsWith(QLatin1String("corvale.")) || key.startsWith(QLatin1String("NSWindow")))
                left.remove(key);
        QCOMPARE(Defaults(kCorvale).all(), left);
        QCOMPARE(messages.last(), QStringLiteral("done"));
    }

    void oldScanCacheIsDeleted()
    {
        // The old scan cache is deleted rather than moved, and its line says where the new cache
        // is built.
        const QString cache = m_home->writeFile(QStringLiteral(".corvale-cache.json"), "{}");
        QCOMPARE(run(), (QStringList{"starting", "removed the old scan cache (rebuilt in ~/xdg/cache/harkwell)", "done"}));
        QVERIFY(!exists(cache));
    }

    void anUnreadableSuiteIsLeftAlone()
    {
        // The suite is cut off in the middle of a value, so it does not parse.
        const QByteArray garbled("{\"corvale.captureRetry.watermark\": ");
        const QString suite
            = m_home->writeFile(Paths::preferencesFolder() + QStringLiteral("/app.corvale.Corvale.json"), garbled);
        // The cache gives the run work to do, which shows that an unreadable suite is passed over
        // without making the run partial.
        m_home->writeFile(QStringLiteral(".corvale-cache.json"), "{}");

        QCOMPARE(run(), (QStringList{"starting", "removed the old scan cache (rebuilt in ~/xdg/cache/harkwell)", "done"}));
        // The garbled suite is neither rewritten nor removed, and no defaults file is created for
        // the application.
        QCOMPARE(readAll(suite), garbled);
        QVERIFY(!exists(Defaults::standard().filePath()));
    }

    void aRunningCorvaleIsAskedToQuit_data()
    {
        // This is the number of looks until the predecessor is gone. With 200 ms sleeps, 15 looks
        // come to 3 seconds.
        QTest::addColumn<int>("looksUntilGone");
        QTest::addColumn<bool>("foldersMove");
        QTest::newRow("quits after 3 s") << 15 << true;
        // kNever keeps the instance running for the whole deadline.
        QTest::newRow("never quits") << int(FakeRunningApplications::kNever) << false;
    }
    void aRunningCorvaleIsAskedToQuit()
    {
        QFETCH(int, looksUntilGone);
        QFETCH(bool, foldersMove);
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/Recordings/rec-1/segment-001.caf"), "audio");
        m_home->writeFile(Paths::predecessorLogs() + QStringLiteral("/corvale.log"), "old log");
        const RunningProcess corvale = m_apps->addInstance(kCorvale, looksUntilGone);
        const QDateTime start = m_clock->now();

        const QStringList messages = run();
        // There must be exactly one quit request, addressed to that very instance.
        QCOMPARE(m_apps->quitRequests(), QList<RunningProcess>{corvale});
        // The quit request is the first line after "starting".
        QCOMPARE(messages.at(1), QStringLiteral("asking the running Corvale to quit"));
        QCOMPARE(exists((Paths::recordingsFolder() + "/rec-1/segment-001.caf")), foldersMove);
        QCOMPARE(exists((Paths::logsFolder() + "/from-corvale.log")), foldersMove);
        if (foldersMove) {
            // An instance that quits after 3 s must not hold the run past 4 s on the fake clock.
            QVERIFY(m_clock->now() < start.addSecs(4));
            QCOMPARE(messages.last(), QStringLiteral("done"));
        } else {
            // The whole deadline in 0.2 s steps, then the folders wait for the next launch.
            QCOMPARE(start.msecsTo(m_clock->now()), 10'000);
            QCOMPARE(m_clock->requestedSleeps().first(), std::chrono::milliseconds(200));
            QVERIFY(messages.contains("Corvale is still running; state, recordings and logs move at the next launch"));
            QCOMPARE(messages.last(), QStringLiteral("partly done, continues at the next launch"));
            // The old recordings stay where they were until a later launch.
            QVERIFY(exists(Paths::predecessorSupport() + QStringLiteral("/Recordings/rec-1")));
        }
    }

    void supportFolderMovesWhatHarkwellLacks()
    {
        const QString oldSupport = Paths::predecessorSupport();
        const QString newSupport = Paths::applicationSupport();
        // .DS_Store is not counted among what the old folder still holds: the two items named
        // later are Recordings and secrets.json.
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/.DS_Store"), "x");
        // state.json has no copy in the new folder, so it is moved rather than merged.
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/state.json"), R"({"version": 2, "seenByFolder": {}})");
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/Recordings/a/recording.json"), "{}");
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/Recordings/b/recording.json"), "{\"old\":1}");
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/notes.txt"), "old");
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/secrets.json"), "old");
        // Recording b exists on both sides with different content, so the old copy of b is kept.
        m_home->writeFile(Paths::recordingsFolder() + QStringLiteral("/b/recording.json"), "{\"new\":1}");
        // secrets.json clashes as well, while notes.txt has no counterpart and moves.
        m_home->writeFile(newSupport + "/secrets.json", "new");

        QStringList messages = run();
        QVERIFY(messages.contains(QStringLiteral("moved %1/state.json -> %2/state.json").arg(oldSupport, newSupport)));
        QVERIFY(!messages.join('\n').contains("merged"));
        QVERIFY(messages.contains(QStringLiteral("moved %1/Recordings/a -> %2/Recordings/a").arg(oldSupport, newSupport)));
        QVERIFY(messages.contains("recording b already exists; the old copy is kept"));
        QVERIFY(messages.contains("secrets.json already exists in harkwell's folder; the old copy is kept"));
        QVERIFY(messages.contains(QStringLiteral("%1/Recordings kept, still holds 1 item").arg(oldSupport)));
        // The two items left are Recordings, which still holds b, and secrets.json.
        QVERIFY(messages.contains(QStringLiteral("%1 kept, still holds 2 items").arg(oldSupport)));
        QCOMPARE(messages.last(), QStringLiteral("partly done, continues at the next launch"));
        QCOMPARE(readAll(newSupport + "/Recordings/b/recording.json"), QByteArray("{\"new\":1}"));
        QCOMPARE(readAll(newSupport + "/secrets.json"), QByteArray("new"));
        QCOMPARE(readAll(newSupport + "/notes.txt"), QByteArray("old"));

        // Once the user clears the clashes, the next launch finishes and removes the old folder.
        QDir(oldSupport + "/Recordings/b").removeRecursively();
        QFile::remove(oldSupport + "/secrets.json");
        // With the clashes cleared, the same run removes what remains of the old folder.
        messages = run();
        QVERIFY(messages.contains(QStringLiteral("removed %1/Recordings").arg(oldSupport)));
        QVERIFY(messages.contains(QStringLiteral("removed %1").arg(oldSupport)));
        QCOMPARE(messages.last(), QStringLiteral("done"));
        QVERIFY(!exists(oldSupport));

        // A third run finds nothing left and logs nothing at all.
        QCOMPARE(run(), QStringList());
    }

    // What a move cut short by a kill leaves is settled at the next run: a copy never put in place
    // goes and its source moves again; a source whose copy stands whole in harkwell's folders, all
    // of it or what its removal left, goes. A clash with other content is still kept.
    void aMoveCutShortIsSettledAtTheNextRun()
    {
        const QString oldSupport = Paths::predecessorSupport();
        const QString recordings = Paths::recordingsFolder();
        // Recordings a and b have complete copies in the new folder.
        for (const char* name : {"a", "b"}) {
            m_home->writeFile(oldSupport + "/Recordings/" + name + "/segment-001.caf", "one");
            m_home->writeFile(recordings + "/" + name + "/segment-001.caf", "one");
            m_home->writeFile(recordings + "/" + name + "/segment-002.caf", "two");
        }
        // The source of a still matches its copy whole. The source of b lacks segment-002, as a
        // removal cut short leaves it, and is still taken as already moved.
        m_home->writeFile(oldSupport + "/Recordings/a/segment-002.caf", "two");  // b lost this one before the kill
        m_home->writeFile(oldSupport + "/Recordings/c/segment-001.caf", "three");
        // This is a half-written temporary copy of c with truncated content. It is removed, and c
        // moves again from its source.
        m_home->writeFile(recordings + "/.c.moving-0123456789ab/segment-001.caf", "thr");
        // Recording d differs on the two sides, which makes it a real clash.
        m_home->writeFile(oldSupport + "/Recordings/d/segment-001.caf", "mine");
        m_home->writeFile(recordings + "/d/segment-001.caf", "theirs");
        // The log was already copied under its new name with the same content. The old log goes,
        // and no second from- copy appears.
        m_home->writeFile(Paths::predecessorLogs() + "/corvale.log", "old log");
        m_home->writeFile(Paths::logsFolder() + "/from-corvale.log", "old log");

        const QStringList messages = run();
        QVERIFY(messages.contains(
            QStringLiteral("removed %1/.c.moving-0123456789ab, left over from a move that did not finish").arg(recordings)));
        QVERIFY(messages.contains(
            QStringLiteral("%1/Recordings/a was already moved to %2/a; removed the old copy").arg(oldSupport, recordings)));
        QVERIFY(messages.contains(
            QStringLiteral("%1/Recordings/b was already moved to %2/b; removed the old copy").arg(oldSupport, recordings)));
        QVERIFY(messages.contains("recording d already exists; the old copy is kept"));
        QCOMPARE(readAll(recordings + "/c/segment-001.caf"), QByteArray("three"));
        QCOMPARE(readAll(recordings + "/d/segment-001.caf"), QByteArray("theirs"));
        QCOMPARE(readAll(oldSupport + "/Recordings/d/segment-001.caf"), QByteArray("mine"));
        // Hidden entries are listed too, which shows that the temporary folder is gone.
        QCOMPARE(QDir(recordings).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{"a", "b", "c", "d"}));
        // Only one from- log exists, so the earlier copy was recognised rather than copied again.
        QCOMPARE(QDir(Paths::logsFolder()).entryList({"from-*"}, QDir::Files), QStringList{"from-corvale.log"});
        QVERIFY(!exists(Paths::predecessorLogs()));
        QCOMPARE(messages.last(), QStringLiteral("partly done, continues at the next launch"));  // d waits for the user

        QDir(oldSupport + "/Recordings/d").removeRecursively();
        // Once the user clears d, a rerun completes and the whole old folder goes.
        QCOMPARE(run().last(), QStringLiteral("done"));
        QVERIFY(!exists(oldSupport));
    }

    void seenLedgerIsMerged_data()
    {
        QTest::addColumn<QByteArray>("oldState");
        QTest::addColumn<QByteArray>("newState");
        QTest::addColumn<QByteArray>("merged");  // empty: both files stay as they were
        QTest::addColumn<QStringList>("lines");  // in this order among the migration's lines; a line ending in "…" is a prefix

        // A seen entry in the form the store reads, with a whole-second UTC time.
        const QByteArray seen = R"({"canonicalId": "%1", "firstSeen": "2026-01-02T03:04:05Z"})";
        const auto entry = [&](const char* id) { return QString::fromLatin1(seen).arg(QLatin1String(id)); };
        const auto doc = [](const QString& text) { return text.toUtf8(); };
        // In folder A, x comes from the old file and y from the new one; folder B exists only in
        // the new file. The old file's extra key stays, the new file's extra key is dropped, the
        // version is 2, and an empty voice-memos map is written, as in every merged row here.
        QTest::newRow("entries of harkwell's file win, other keys are the old file's")
            << doc(QStringLiteral(R"({"version": 1, "onlyOld": true, "seenByFolder": {"A": {"x": %1, "y": %2}}})")
                       .arg(entry("old-x"), entry("old-y")))
            << doc(QStringLiteral(R"({"version": 2, "onlyNew": true, "seenByFolder": {"A": {"y": %1}, "B": {"z": %2}}})")
                       .arg(entry("new-y"), entry("z")))
            << doc(QStringLiteral(
                   R"({"version": 2, "onlyOld": true, "voiceMemosSeen": {}, "seenByFolder": {"A": {"x": %1, "y": %2}, "B": {"z": %3}}})")
                       .arg(entry("old-x"), entry("new-y"), entry("z")))
            << QStringList{"state.json merged (2 folders)"};
        // The old file has no version and a top-level map. Its entries move under the
        // "voice-memos" folder, and the top-level map is written out empty.
        QTest::newRow("the first layout's Voice Memos map joins its folder")
            << doc(QStringLiteral(R"({"voiceMemosSeen": {"m.m4a": %1}})").arg(entry("m")))
            << QByteArray(R"({"version": 2, "seenByFolder": {}})")
            << doc(QStringLiteral(R"({"version": 2, "voiceMemosSeen": {}, "seenByFolder": {"voice-memos": {"m.m4a": %1}}})")
                       .arg(entry("m")))
            << QStringList{"state.json merged (1 folders)"};
        // The folder "bad" holds an array: it is dropped and counted as one unreadable entry,
        // while A and B still merge.
        QTest::newRow("a malformed folder costs only itself")
            << doc(QStringLiteral(R"({"seenByFolder": {"A": {"x": %1}, "bad": [1]}})").arg(entry("x")))
            << doc(QStringLiteral(R"({"version": 2, "seenByFolder": {"B": {"z": %1}}})").arg(entry("z")))
            << doc(QStringLiteral(R"({"version": 2, "voiceMemosSeen": {}, "seenByFolder": {"A": {"x": %1}, "B": {"z": %2}}})")
                       .arg(entry("x"), entry("z")))
            << QStringList{"state.json: 1 unreadable seen entry left out", "state.json merged (2 folders)"};
        // Fractional seconds and a missing id each make an entry unreadable. Two entries are left
        // out, and "ok" and "mine" merge into A, so one folder results.
        QTest::newRow("entries the store cannot read are left out")
            << doc(QStringLiteral(
                   R"({"version": 2, "seenByFolder": {"A": {"ok": %1, "fraction": {"canonicalId": "f", "firstSeen": "2026-01-02T03:04:05.5Z"}, "noId": {"firstSeen": "2026-01-02T03:04:05Z"}}}})")
                       .arg(entry("ok")))
            << doc(QStringLiteral(R"({"version": 2, "seenByFolder": {"A": {"mine": %1}}})").arg(entry("mine")))
            << doc(QStringLiteral(R"({"version": 2, "voiceMemosSeen": {}, "seenByFolder": {"A": {"ok": %1, "mine": %2}}})")
                       .arg(entry("ok"), entry("mine")))
            << QStringList{"state.json: 2 unreadable seen entries left out", "state.json merged (1 folders)"};
        // In these rows "merged" is empty, so both files must stay byte for byte.
        QTest::newRow("old ledger unreadable") << QByteArray("[]") << QByteArray(R"({"seenByFolder": {}})") << QByteArray()
                                               << QStringList{"state.json could not be merged; the old copy is kept (…"};
        QTest::newRow("new ledger unreadable") << QByteArray(R"({"seenByFolder": {}})") << QByteArray("{oops") << QByteArray()
                                               << QStringList{"state.json could not be merged; the old copy is kept (…"};
        // A version given as a string makes the new file unreadable as a whole.
        QTest::newRow("a version that is no number")
            << QByteArray(R"({"seenByFolder": {}})") << QByteArray(R"({"version": "2"})") << QByteArray()
            << QStringList{"state.json could not be merged; the old copy is kept (…"};
    }
    void seenLedgerIsMerged()
    {
        QFETCH(QByteArray, oldState);
        QFETCH(QByteArray, newState);
        QFETCH(QByteArray, merged);
        QFETCH(QStringList, lines);

        const QString oldPath = m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/state.json"), oldState);
        m_home->writeFile(Paths::stateFile(), newState);

        const QStringList messages = run();
        // Expected lines are matched in order: each search resumes where the last match was found,
        // so the lines must appear in this sequence.
        qsizetype at = 0;
        for (const QString& line : lines) {
            const auto matches = [&](const QString& message) {
                return line.endsWith(u'…') ? message.startsWith(line.chopped(1)) : message == line;
            };
            while (at < messages.size() && !matches(messages[at]))
                ++at;
            QVERIFY2(at < messages.size(), qPrintable(line + QStringLiteral(" not in: ") + messages.join(" | ")));
        }
        if (merged.isEmpty()) {
            QCOMPARE(readAll(oldPath), oldState);
            QCOMPARE(readAll(Paths::stateFile()), newState);
        } else {
            QVERIFY(!exists(oldPath));
            QCOMPARE(readObject(Paths::stateFile()), QJsonDocument::fromJson(merged).object());
            // The store reads every merged record.
            const auto ledger = CaptureStateStore::State::decode(readAll(Paths::stateFile()));
            QVERIFY2(ledger, qPrintable(ledger ? QString() : ledger.error().text));
            // The decoded file must hold as many entries as the expected bytes decode to; for the
            // first row that is three entries, x, y and z.
            QCOMPARE(ledger->entryCount(), CaptureStateStore::State::decode(merged)->entryCount());
        }
    }

    // A move of the ledger cut short after its copy was in place and before its source went: the
    // next run removes the source and leaves the copy byte for byte, as for every other file, and
    // does not write a merge of the file with itself.
    void aLedgerAlreadyInPlaceIsKeptAsItIs()
    {
        // Identical bytes on both sides are what a move leaves when it is cut off between placing
        // the copy and removing the source.
        const QByteArray state
            = R"({"version": 2, "seenByFolder": {"A": {"x": {"canonicalId": "x", "firstSeen": "2026-01-02T03:04:05Z"}}}})";
        const QString oldPath = m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/state.json"), state);
        m_home->writeFile(Paths::stateFile(), state);

        const QStringList messages = run();
        // No merge is written: the file's bytes stay exactly as they were.
        QCOMPARE(readAll(Paths::stateFile()), state);
        QVERIFY(!exists(oldPath));
        QVERIFY2(messages.contains(
                     QStringLiteral("%1 was already moved to %2; removed the old copy").arg(oldPath, Paths::stateFile())),
            qPrintable(messages.join(" | ")));
        QCOMPARE(messages.last(), QStringLiteral("done"));
    }

    void logsMoveUnderNamesOfTheirOwn()
    {
        // The first two from- names are already taken, so the moved log gets the number 3.
        m_home->writeFile(Paths::predecessorLogs() + QStringLiteral("/corvale.log"), "newest");
        m_home->writeFile(Paths::predecessorLogs() + QStringLiteral("/.DS_Store"), "x");
        m_home->writeFile(Paths::logsFolder() + QStringLiteral("/from-corvale.log"), "first");
        m_home->writeFile(Paths::logsFolder() + QStringLiteral("/from-2-corvale.log"), "second");

        const QStringList messages = run();
        QCOMPARE(readAll((Paths::logsFolder() + "/from-3-corvale.log")), QByteArray("newest"));
        QCOMPARE(readAll((Paths::logsFolder() + "/from-corvale.log")), QByteArray("first"));
        // Hidden files move too, under the same from- prefix, with no number when the name is
        // free.
        QCOMPARE(readAll((Paths::logsFolder() + "/from-.DS_Store")), QByteArray("x"));
        QVERIFY(messages.contains(QStringLiteral("removed %1").arg(Paths::predecessorLogs())));
        QVERIFY(!exists(Paths::predecessorLogs()));
        QCOMPARE(messages.last(), QStringLiteral("done"));
    }

    void aFolderThatCannotBeListedIsKeptAndSaysWhy()
    {
        // Something at the old log folder's place that is no folder: it cannot be listed or removed.
        const QString oldLogs = m_home->writeFile(Paths::predecessorLogs(), "not a folder");
        const QStringList messages = run();
        // No removal line is logged. Instead there is a "kept" line that carries the reason the
        // listing failed.
        QVERIFY2(!messages.contains(QStringLiteral("removed %1").arg(oldLogs)), qPrintable(messages.join(" | ")));
        QVERIFY2(std::any_of(messages.begin(), messages.end(),
                     [&](const QString& m) { return m.startsWith(oldLogs + QStringLiteral(" kept, it cannot be listed: ")); }),
            qPrintable(messages.join(" | ")));
        QVERIFY(exists(oldLogs));
        // A folder that cannot be listed leaves the run partial.
        QCOMPARE(messages.last(), QStringLiteral("partly done, continues at the next launch"));
    }

    // Every kind of leftover is planted at once: the first run must end with "done", and the
    // second must log nothing.
    void aFinishedMigrationDoesNothingAtTheNextLaunch()
    {
        QJsonObject settings = AppSettings().toJson();
        settings.insert(QStringLiteral("vaultPath"), QStringLiteral("/v"));
        m_home->writeFile(QStringLiteral(".corvale.json"), json(settings));
        m_home->writeFile(QStringLiteral(".corvale-cache.json"), "{}");
        m_home->writeFile(Paths::predecessorSupport() + QStringLiteral("/state.json"), "{}");
        m_home->writeFile(Paths::predecessorLogs() + QStringLiteral("/corvale.log"), "log");
        m_home->writeFile(
            Paths::preferencesFolder() + QStringLiteral("/app.corvale.Corvale.json"), R"({"corvale.envNotified.x": true})");
        m_secrets->write(kOldService, QStringLiteral("mirelon_device_token"), "token");

        QCOMPARE(run().last(), QStringLiteral("done"));
        QCOMPARE(run(), QStringList());
    }
};

// Generates main, which runs init, the test and cleanup in turn for each private slot and data
// row.
QTEST_MAIN(MigrationTest)
#include "tst_migration.moc"
