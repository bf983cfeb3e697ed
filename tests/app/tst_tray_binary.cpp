// The real binary's tray as a user meets it on a desktop: harkwell started under a virtual X
// display on a session bus of the test's own, its menu read and clicked by the fake panel
// (tests/support/tray_host.py), its notices taken by a real notification service (python3-dbusmock's
// notification daemon), its settings window used over the accessibility bus as an assistive tool
// uses it (keys typed, buttons pressed), and files handed to the machine's xdg-open on desktop
// folders that name no application. A file the menu cannot open is said where the user looks: the
// tray has no window, so a notice says why. A vault chosen in Settings is in the menu at once, with
// no restart asked for. Settings open on Captures follows the captures that come meanwhile.

#include "TrayHost.h"
#include "foundation/InboxWriter.h"
#include "foundation/Settings.h"
#include "platform/paths/Paths.h"
#include "support/AccessibilityBus.h"
#include "support/PrivateSessionBus.h"
#include "support/TempHome.h"
#include "support/TestAudio.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace harkwell;
using namespace harkwell::test;

namespace {

const QString kNotifications = "org.freedesktop.Notifications";

// The machine's file types, and no application for any of them: the desktop's folders of the
// harkwell started here.
struct NoApplications {
    QTemporaryDir dir;
    NoApplications()
    {
        QDir().mkpath(dir.filePath("share/applications"));
        QDir().mkpath(dir.filePath("config"));
        QFile::link("/usr/share/mime", dir.filePath("share/mime"));
    }
};

// A notification service on the bus, whose calls the test reads back.
class NoticeService {
public:
    explicit NoticeService(const QString& busAddress) : m_bus(QDBusConnection::connectToBus(busAddress, "notices"))
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~NoticeService()
    {
        m_service.terminate();
        m_service.waitForFinished(5000);
        QDBusConnection::disconnectFromBus("notices");
    }
    bool start()
    {
        m_service.start("/usr/bin/python3", {"-m", "dbusmock", "--template", "notification_daemon"});
        return m_service.waitForStarted(10000)
               && QTest::qWaitFor([this] { return m_bus.interface()->isServiceRegistered(kNotifications).value(); }, 20000);
    }
    // The summary and body of every notice posted, in order.
    QList<QStringList> posted()
    {
        QDBusMessage ask = QDBusMessage::createMethodCall(
            kNotifications, "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "GetMethodCalls");
        ask << QString("Notify");
        const QDBusMessage reply = m_bus.call(ask);
        QList<QStringList> notices;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return notices;
        const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            quint64 time = 0;
            QVariantList arguments;
            list.beginStructure();
            list >> time >> arguments;
            list.endStructure();
            if (arguments.size() >= 5)
                notices << QStringList{arguments.at(3).toString(), arguments.at(4).toString()};
        }
        list.endArray();
        return notices;
    }

private:
    QDBusConnection m_bus;
    QProcess m_service;
};

// The user at harkwell's window titled `title`, through tests/support/atspi_user.py: its answer.
QJsonObject atWindow(const QString& title, const QStringList& command)
{
    QProcess user;
    user.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&user, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&user, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    user.start("/usr/bin/python3", QStringList{HARKWELL_ATSPI_USER, "harkwell", title} + command);
    loop.exec();
    if (user.state() != QProcess::NotRunning) {
        user.kill();
        user.waitForFinished(5000);
        return {};
    }
    return QJsonDocument::fromJson(user.readAllStandardOutput()).object();
}

// The names of the controls shown in the window, with "(off)" after one that cannot be used.
QStringList shownIn(const QString& title)
{
    QStringList names;
    for (const QJsonValue& control : atWindow(title, {"read"}).value("shown").toArray()) {
        const QJsonArray row = control.toArray();
        names << row.at(1).toString() + (row.at(2).toBool() ? QString() : QString(" (off)"));
    }
    return names;
}

// harkwell as a desktop starts it, in the test's home, on the test's display and buses.
QProcessEnvironment harkwellEnvironment(const NoApplications& desktop)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CURRENT_DESKTOP", "GNOME");
    environment.insert("XDG_DATA_DIRS", desktop.dir.filePath("share"));
    environment.insert("XDG_CONFIG_DIRS", desktop.dir.filePath("config"));
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");  // killed at the end, as a logout would
    return environment;
}

void writeNote(const QString& vault, const QString& id)
{
    InboxFrontmatter note;
    note.id = id;
    note.created = QDateTime::currentDateTimeUtc();
    note.audioPath = InboxWriter::audioRelativePath(id);
    note.mirelonJobStatus = QStringLiteral("upload_failed");
    const InboxWriter inbox(vault);
    QVERIFY(inbox.ensureDirectories().has_value());
    QVERIFY(inbox.writeMarkdown(note, QString()).has_value());
}

// The id of the first row, at any depth, whose label starts with `label`; -1 when none.
int rowId(const QJsonArray& rows, const QString& label)
{
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        if (row.value("label").toString().startsWith(label))
            return row.value("id").toInt();
        if (const int inside = rowId(row.value("children").toArray(), label); inside >= 0)
            return inside;
    }
    return -1;
}

}  // namespace

class TrayBinaryTest : public QObject {
    Q_OBJECT
private slots:
    // A note in Vault ▸ Inbox, and the capture log, that no application opens: each click says so
    // in a notice, with the file's name and the reason, in the search panel's words.
    void aFileTheMenuCannotOpenIsSaidInANotice()
    {
        QVERIFY2(!QStandardPaths::findExecutable("xdg-open").isEmpty(), "xdg-open (xdg-utils) is needed");
        QVERIFY2(!QStandardPaths::findExecutable("gio").isEmpty(), "gio (GLib's tools) is needed");
        TempHome home;
        const QString vault = home.make("Vault");
        home.writeFile(Paths::settingsFile(), R"({"vaultPath": "~/Vault", "vaultName": "Vault", "additionalPaths": [],
            "refreshInterval": 60, "recentDays": 7, "maxFiles": 500, "includeExtensions": ["md"], "excludeDirs": []})");
        const QString id = "260304-090000";
        writeNote(vault, id);

        NoticeService notices(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        QVERIFY2(notices.start(), "no notification service (python3-dbusmock)");
        TrayHost panel;
        QVERIFY2(panel.start(), "the fake panel did not start");

        const NoApplications desktop;
        QProcess harkwell;
        harkwell.setProcessEnvironment(harkwellEnvironment(desktop));
        harkwell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        harkwell.setStandardOutputFile(QProcess::nullDevice());
        harkwell.start(HARKWELL_BINARY, {});
        QVERIFY(harkwell.waitForStarted(10000));
        // The icon's first reading, then readings until the inbox's note and the capture section are in.
        QVERIFY(!panel.next("rows", 60000).isEmpty());
        QJsonArray rows;
        QVERIFY(QTest::qWaitFor(
            [&] {
                panel.send("layout");
                rows = panel.next("rows").value("rows").toArray();
                return rowId(rows, id) >= 0 && rowId(rows, "Open capture log") >= 0;
            },
            60000));

        const auto clicked = [&](const QString& label, const QString& name) {
            const qsizetype before = notices.posted().size();
            panel.send("click " + QByteArray::number(rowId(rows, label)));
            QVERIFY(!panel.next("clicked").isEmpty());
            QVERIFY2(QTest::qWaitFor([&] { return notices.posted().size() > before; }, 30000), "no notice");
            const QStringList notice = notices.posted().constLast();
            QCOMPARE(notice.value(0), QString("Open failed"));
            const QString says = "“" + name + "” couldn’t be opened. No application is set to open ";
            QVERIFY2(notice.value(1).startsWith(says), qPrintable(notice.value(1)));
        };
        clicked(id, id + ".md");
        if (!QTest::currentTestFailed())
            clicked("Open capture log", "harkwell.log");

        harkwell.kill();
        harkwell.waitForFinished(10000);
    }

    // Another vault chosen in Settings and saved: the menu a panel holds shows the new vault's
    // notes at once, none of the old one's (the listing's own refresh is an hour away here, and the
    // start's second listing, with the remote mounts, is seen done before), and Settings asks for
    // no restart, when saved nor when opened again.
    void aVaultChosenInSettingsIsInTheMenuAtOnce()
    {
        TempHome home;
        home.writeFile(Paths::settingsFile(), R"({"vaultPath": "~/old", "vaultName": "Notes", "additionalPaths": [],
            "remotesPath": "~/remotes", "refreshInterval": 3600, "recentDays": 7, "maxFiles": 500, "includeExtensions": ["md"], "excludeDirs": []})");
        const QString before = "260304-090000";
        const QString after = "260304-100000";
        writeNote(home.make("old"), before);
        writeNote(home.make("new"), after);
        // Dated by its name, as remote files are: today's.
        const QString remote = QDate::currentDate().toString("yyMMdd") + "-remote";
        home.writeFile("remotes/box/" + remote + ".md", "# remote\n");
        TrayHost panel;
        QVERIFY2(panel.start(), "the fake panel did not start");
        const NoApplications desktop;
        QProcessEnvironment environment = harkwellEnvironment(desktop);
        environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        QProcess harkwell;
        harkwell.setProcessEnvironment(environment);
        harkwell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        harkwell.setStandardOutputFile(QProcess::nullDevice());
        harkwell.start(HARKWELL_BINARY, {});
        QVERIFY(harkwell.waitForStarted(10000));
        QVERIFY(!panel.next("rows", 60000).isEmpty());
        QJsonArray rows;
        const auto menuHolds = [&](const QString& id) {
            return QTest::qWaitFor(
                [&] {
                    panel.send("peek");
                    rows = panel.next("rows").value("rows").toArray();
                    return rowId(rows, id) >= 0;
                },
                30000);
        };
        QVERIFY(menuHolds(before));
        QVERIFY(menuHolds(remote));

        QProcess settings;
        settings.setProcessEnvironment(environment);
        settings.setProcessChannelMode(QProcess::ForwardedChannels);
        settings.start(HARKWELL_BINARY, {"--settings"});
        const QString title = "harkwell Settings";
        const auto shows = [&](const QString& name) { return shownIn(title).contains(name); };
        const auto saying = [&] { return shownIn(title).join(" | ").right(400); };
        QVERIFY2(QTest::qWaitFor([&] { return shows("Vault path:"); }, 60000), qPrintable(saying()));
        const QJsonObject typed = atWindow(title, {"type", "Vault path:", "3:new"});
        QVERIFY2(typed.value("done").toBool(), qPrintable(typed.value("why").toString()));
        // Save waits while the typed folder is looked for: pressed until it saves.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         atWindow(title, {"press", "Save"});
                         return shows("Saved.");
                     },
                     30000),
            qPrintable(saying()));
        QVERIFY2(!shows("Restart to apply"), qPrintable(saying()));
        QCOMPARE(QJsonDocument::fromJson([&] {
            QFile file(Paths::settingsFile());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }())
                     .object()
                     .value("vaultPath")
                     .toString(),
            QString("~/new"));

        QVERIFY2(menuHolds(after), qPrintable(QJsonDocument(rows).toJson(QJsonDocument::Compact).left(600)));
        QCOMPARE(rowId(rows, before), -1);

        // Opened again, Settings still asks for no restart.
        QVERIFY(atWindow(title, {"press", "Cancel"}).value("done").toBool());
        QVERIFY(QTest::qWaitFor([&] { return !shows("Vault path:"); }, 30000));
        QProcess again;
        again.setProcessEnvironment(environment);
        again.setProcessChannelMode(QProcess::ForwardedChannels);
        again.start(HARKWELL_BINARY, {"--settings"});
        QVERIFY(QTest::qWaitFor([&] { return shows("Vault path:"); }, 60000));
        QVERIFY2(!shows("Restart to apply"), qPrintable(saying()));

        harkwell.kill();
        harkwell.waitForFinished(10000);
        settings.waitForFinished(10000);
        again.waitForFinished(10000);
    }

    // Settings open on Captures while captures come: the watched folder's row counts the files a
    // poll finds, and "Upload pending captures" counts the capture once the inbox's counts have
    // it, both without opening Settings again. Upload is off here, so the count shows on a button
    // that waits for a pairing; the counts are what follows.
    void settingsOpenOnCapturesFollowsTheCaptures()
    {
        TempHome home;
        const QString memos = home.make("Memos");
        for (const char* name : {"a.wav", "b.wav", "c.wav"})
            home.writeFile("Memos/" + QString::fromLatin1(name), test::wav(1.0));
        {
            Settings stored(Paths::settingsFile());
            stored.update([&](AppSettings& s) {
                s.vaultPath = home.make("Vault");
                s.additionalPaths.clear();
                s.remotesPath.reset();
                s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(memos)};
            });
            QVERIFY(stored.save().has_value());
        }
        const NoApplications desktop;
        QProcessEnvironment environment = harkwellEnvironment(desktop);
        environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        QProcess harkwell;
        harkwell.setProcessEnvironment(environment);
        harkwell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        harkwell.setStandardOutputFile(QProcess::nullDevice());
        harkwell.start(HARKWELL_BINARY, {"--settings"});
        QVERIFY(harkwell.waitForStarted(10000));
        const QString title = "harkwell Settings";
        const auto shows = [&](const QString& name) { return shownIn(title).contains(name); };
        const auto saying = [&] { return shownIn(title).filter(QRegularExpression("^(Memos|Upload pending)")).join(" | "); };
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return atWindow(title, {"press", "Captures"}).value("done").toBool();
                     },
                     60000),
            qPrintable(saying()));
        QVERIFY2(QTest::qWaitFor([&] { return shows("Memos: 3 files visible"); }, 30000), qPrintable(saying()));
        QVERIFY2(shows("Upload pending captures\u2026 (off)"), qPrintable(saying()));

        // A recording comes while the window stays open: captured at a poll once it stood still.
        home.writeFile("Memos/d.wav", test::wav(1.0));
        // A poll every 30 s, the capture after its quiet period, the inbox counted every 30 s.
        QVERIFY2(QTest::qWaitFor([&] { return shows("Memos: 4 files visible"); }, 60000), qPrintable(saying()));
        QVERIFY2(QTest::qWaitFor([&] { return shows("Upload pending captures (1)\u2026 (off)"); }, 120000), qPrintable(saying()));

        harkwell.kill();
        harkwell.waitForFinished(10000);
    }
};

int main(int argc, char** argv)
{
    // The session bus and the accessibility bus the harkwell started here and its later launches use.
    PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        qCritical("no private session bus: dbus-daemon did not start");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    AccessibilityBus accessibility;
    if (!accessibility.started()) {
        qCritical("no accessibility bus: %s did not start (at-spi2-core)", HARKWELL_ATSPI_LAUNCHER);
        return 1;
    }
    QCoreApplication app(argc, argv);
    TrayBinaryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_binary.moc"
