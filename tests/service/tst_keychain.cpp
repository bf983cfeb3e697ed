// The device token's store: Keychain's rules over any secret store, and the file the token falls
// back to on a machine without a Secret Service.

#include "platform/paths/Paths.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/SystemSecretStore.h"
#include "platform/threads/ThreadPool.h"
#include "service/Keychain.h"
#include "support/NoNewThreads.h"
#include "support/TempHome.h"
#include "support/TestKeychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>

#include <atomic>
#include <memory>
#include <utility>

#include <sys/stat.h>

using namespace harkwell;

namespace {
const QString kAccount = QString::fromLatin1(Keychain::kDeviceTokenAccount);

// A store with work of its own under way while `moving` (a token kept in a file moving into the keyring).
class MovingStore final : public SecretStore {
public:
    explicit MovingStore(SecretStore& inner) : m_inner(inner) { }
    std::expected<QByteArray, SecretError> read(const QString& service, const QString& account) override
    {
        return m_inner.read(service, account);
    }
    std::expected<void, SecretError> write(const QString& service, const QString& account, const QByteArray& secret) override
    {
        return m_inner.write(service, account, secret);
    }
    std::expected<void, SecretError> remove(const QString& service, const QString& account) override
    {
        return m_inner.remove(service, account);
    }
    bool busy() const override { return moving; }

    std::atomic<bool> moving = false;

private:
    SecretStore& m_inner;
};
}  // namespace

Q_DECLARE_METATYPE(std::optional<QString>)

class KeychainTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeSecretStore> m_owned;
    FakeSecretStore* m_store = nullptr;
    std::unique_ptr<test::TestKeychain> m_keychain;
    Keychain& keychain() { return **m_keychain; }

private slots:
    void init()
    {
        m_owned = std::make_unique<FakeSecretStore>();
        m_store = m_owned.get();
        m_keychain = std::make_unique<test::TestKeychain>(*m_store);
    }
    void cleanup() { m_keychain.reset(); }

    void writingReplacesTheTokenInPlace()
    {
        QVERIFY(keychain().write(kAccount, QString("first"), Keychain::deviceTokenService()));
        QVERIFY(keychain().write(kAccount, QString("second"), Keychain::deviceTokenService()));
        QCOMPARE(m_store->itemCount(), 1);
        QCOMPARE(m_store->item("app.harkwell.Harkwell", "mirelon_device_token"), std::optional<QByteArray>("second"));
        QCOMPARE(keychain().read(kAccount, Keychain::deviceTokenService()), std::optional<QString>("second"));
        QVERIFY(keychain().hasDeviceToken());
    }

    // Whether the computer is paired is answered from memory: a store that takes its time is read
    // in the background, and pairing or disconnecting sets the answer at once.
    void thePairedFlagIsAnsweredFromMemory()
    {
        QVERIFY(m_store->write(Keychain::deviceTokenService(), kAccount, "t").has_value());
        m_store->setReadDelay(std::chrono::milliseconds(1500));
        QVERIFY(!keychain().isPaired());  // not known yet: answered without reading
        QTRY_VERIFY_WITH_TIMEOUT(keychain().isPaired(), 10000);
        m_store->setReadDelay(std::chrono::milliseconds(0));
        QVERIFY(keychain().write(kAccount, std::nullopt, Keychain::deviceTokenService()));
        QVERIFY(!keychain().isPaired());
        QVERIFY(keychain().write(kAccount, QString("u"), Keychain::deviceTokenService()));
        QVERIFY(keychain().isPaired());
    }

    // A read that began before a disconnect and ends while the removal still waits on the keyring
    // has read the token that is going: it never turns the flag back to "paired".
    void aReadUnderWayNeverUndoesADisconnect()
    {
        QVERIFY(keychain().write(kAccount, QString("t"), Keychain::deviceTokenService()));
        m_store->setReadDelay(std::chrono::milliseconds(100));
        m_store->setWriteDelay(std::chrono::milliseconds(600));
        QFuture<std::optional<QString>> reading = keychain().readDeviceTokenOffThread();
        QFuture<bool> removing = keychain().writeDeviceTokenOffThread(std::nullopt);
        QVERIFY(!keychain().isPaired());
        reading.waitForFinished();
        QCOMPARE(reading.result(), std::optional<QString>("t"));
        QVERIFY(!removing.isFinished());
        QVERIFY(!keychain().isPaired());
        removing.waitForFinished();
        QVERIFY(!keychain().isPaired());
    }

    // Its end waits for each read and write asked of it, whichever pool it was asked of: the store
    // may go right after it. Each pool's one thread is held by other work, so a job still waits
    // in its queue when the end comes; a job the end does not wait for has not run when it returns.
    void theKeychainEndsAfterItsWork_data()
    {
        QTest::addColumn<QString>("job");
        QTest::newRow("the paired flag's read") << "paired flag";
        QTest::newRow("a read of the token") << "read";
        QTest::newRow("a question whether paired") << "has token";
        QTest::newRow("a request's header") << "header";
        QTest::newRow("a job on a keyring thread") << "job";
        QTest::newRow("a write of the token") << "write";
        QTest::newRow("a removal of the token") << "remove";
    }
    void theKeychainEndsAfterItsWork()
    {
        QFETCH(QString, job);
        ThreadPool tokenWriter;  // both outlive the keychain, as the application's do
        ThreadPool keyringReaders;
        tokenWriter.setMaxThreadCount(1);
        keyringReaders.setMaxThreadCount(1);
        QSemaphore held;
        const auto hold = [&held](ThreadPool& pool) { pool.start([&held] { held.acquire(); }); };
        hold(tokenWriter);
        hold(keyringReaders);
        auto ending = std::make_unique<Keychain>(*m_store, tokenWriter, keyringReaders);
        QVERIFY(m_store->write(Keychain::deviceTokenService(), kAccount, "t").has_value());
        const int readsBefore = m_store->readCount();

        QFuture<void> asked;
        if (job == "paired flag")
            QVERIFY(!ending->isPaired());  // starts the flag's own read
        else if (job == "read")
            asked = QFuture<void>(ending->readDeviceTokenOffThread());
        else if (job == "has token")
            asked = QFuture<void>(ending->hasDeviceTokenOffThread());
        else if (job == "header")
            asked = QFuture<void>(ending->authorizationHeaderOffThread());
        else if (job == "job")
            asked = ending->runOffThread([&] { (void)m_store->read(Keychain::deviceTokenService(), kAccount); });
        else
            asked = QFuture<void>(ending->writeDeviceTokenOffThread(job == "write" ? std::optional<QString>("u") : std::nullopt));
        ending.reset();

        // Whatever the end left waiting must not run on the keychain that is gone.
        tokenWriter.clear();
        keyringReaders.clear();
        held.release(2);
        if (job == "write")
            QCOMPARE(m_store->item("app.harkwell.Harkwell", "mirelon_device_token"), std::optional<QByteArray>("u"));
        else if (job == "remove")
            QCOMPARE(m_store->item("app.harkwell.Harkwell", "mirelon_device_token"), std::nullopt);
        else
            QCOMPARE(m_store->readCount(), readsBefore + 1);
        if (job != "paired flag")
            QVERIFY(asked.isFinished());
    }

    // A keyring read asked while the system refuses every new thread (the user's process limit) is
    // answered once the limit lifts, with nothing asked after it: what waits on it (a request's
    // header, Settings' token) is not held for good.
    void aReadAskedWhileNoThreadMayStartIsAnsweredOnceTheLimitLifts()
    {
        QVERIFY(m_store->write(Keychain::deviceTokenService(), kAccount, "t").has_value());
        // Let go rather than ended should the read never run: the end would wait for it for good.
        auto tokenWriter = std::make_unique<ThreadPool>();
        auto keyringReaders = std::make_unique<ThreadPool>();
        keyringReaders->setMaxThreadCount(4);
        auto keychain = std::make_unique<Keychain>(*m_store, *tokenWriter, *keyringReaders);
        QFuture<std::optional<QString>> reading;
        const auto held = qScopeGuard([&] {
            if (!reading.isFinished()) {
                (void)keychain.release();
                (void)keyringReaders.release();
                (void)tokenWriter.release();
            }
        });
        {
            NoNewThreads limit;
            reading = keychain->readDeviceTokenOffThread();
        }
        QTRY_VERIFY_WITH_TIMEOUT(reading.isFinished(), 30'000);
        QCOMPARE(reading.result(), std::optional<QString>(QStringLiteral("t")));
    }

    // At quit, keyring work still under way (a keyring at its unlock prompt may never answer) makes
    // the process end without destroying what that work uses: every kind of it counts, and none
    // once it is done.
    void workUnderWayCountsEveryKeyringCall_data()
    {
        QTest::addColumn<QString>("job");
        QTest::newRow("the paired flag's read") << "paired flag";
        QTest::newRow("a read of the token") << "read";
        QTest::newRow("a job on a keyring thread") << "job";
        QTest::newRow("the store's move into the keyring") << "move";
    }
    void workUnderWayCountsEveryKeyringCall()
    {
        QFETCH(QString, job);
        ThreadPool tokenWriter;
        ThreadPool keyringReaders;
        keyringReaders.setMaxThreadCount(1);
        QSemaphore held;
        keyringReaders.start([&held] { held.acquire(); });  // so the job waits in the queue
        bool released = false;
        const auto release = [&] {
            if (!std::exchange(released, true))
                held.release();
        };
        const auto releaseOnFailure = qScopeGuard(release);  // the pool ends only once its thread is let go
        MovingStore store(*m_store);
        Keychain keychain(store, tokenWriter, keyringReaders);
        QVERIFY(!keychain.workUnderWay());

        if (job == "paired flag")
            (void)keychain.isPaired();
        else if (job == "read")
            (void)keychain.readDeviceTokenOffThread();
        else if (job == "job")
            (void)keychain.runOffThread([] {});
        else
            store.moving = true;
        QVERIFY(keychain.workUnderWay());

        release();
        store.moving = false;
        QVERIFY(keyringReaders.waitForDone(60000));
        QVERIFY(!keychain.workUnderWay());
    }

    void anEmptyOrAbsentValueDeletes()
    {
        QVERIFY(keychain().write(kAccount, QString("t"), Keychain::deviceTokenService()));
        QVERIFY(keychain().write(kAccount, QString(""), Keychain::deviceTokenService()));
        QCOMPARE(m_store->itemCount(), 0);
        QVERIFY(keychain().write(kAccount, std::nullopt, Keychain::deviceTokenService()));  // nothing there: still true
        QVERIFY(!keychain().hasDeviceToken());
        QCOMPARE(keychain().authorizationHeader(), std::nullopt);
    }

    void whatIsReadBackDecidesTheToken_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<std::optional<QString>>("read");
        QTest::addColumn<std::optional<QString>>("header");
        QTest::newRow("token") << QByteArray("abc") << std::optional<QString>("abc") << std::optional<QString>("Bearer abc");
        QTest::newRow("blanks kept") << QByteArray(" abc\n") << std::optional<QString>(" abc\n")
                                     << std::optional<QString>("Bearer  abc\n");
        QTest::newRow("empty data") << QByteArray("") << std::optional<QString>("") << std::optional<QString>();
        QTest::newRow("not UTF-8") << QByteArray("ab\xff", 3) << std::optional<QString>() << std::optional<QString>();
        QTest::newRow("cut-off sequence") << QByteArray("ab\xc3", 3) << std::optional<QString>() << std::optional<QString>();
    }
    void whatIsReadBackDecidesTheToken()
    {
        QFETCH(QByteArray, stored);
        QFETCH(std::optional<QString>, read);
        QFETCH(std::optional<QString>, header);
        m_store->setReadBack(stored);
        QCOMPARE(keychain().read(kAccount, Keychain::deviceTokenService()), read);
        QCOMPARE(keychain().authorizationHeader(), header);
        QCOMPARE(keychain().hasDeviceToken(), header.has_value());
    }

    void aFailingStoreIsQuiet()
    {
        m_store->setFailWrites(true);
        QVERIFY(!keychain().write(kAccount, QString("t"), Keychain::deviceTokenService()));
        QVERIFY(!keychain().write(kAccount, std::nullopt, Keychain::deviceTokenService()));
        m_store->setFailReads(true);
        QCOMPARE(keychain().read(kAccount, Keychain::deviceTokenService()), std::nullopt);
        QVERIFY(!keychain().hasDeviceToken());
    }

    void theFileFallbackIsPrivateAndShaped()
    {
        test::TempHome home;
        FileSecretStore store(Paths::secretsFile());
        QVERIFY(store.write("app.harkwell.Harkwell", "mirelon_device_token", "tok").has_value());
        QVERIFY(store.write("corvale.mirelon", "mirelon_device_token", "old").has_value());

        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(Paths::secretsFile()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QFile file(Paths::secretsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject expected{{"app.harkwell.Harkwell", QJsonObject{{"mirelon_device_token", "tok"}}},
            {"corvale.mirelon", QJsonObject{{"mirelon_device_token", "old"}}}};
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object(), expected);

        QCOMPARE(store.read("app.harkwell.Harkwell", "mirelon_device_token").value(), "tok");
        QVERIFY(store.remove("corvale.mirelon", "mirelon_device_token").has_value());
        QVERIFY(store.remove("corvale.mirelon", "mirelon_device_token").has_value());
        QCOMPARE(store.read("corvale.mirelon", "mirelon_device_token").error().kind, SecretError::Kind::NotFound);
    }

    // A copy or a restore can leave the file open to others: it is made private again when read.
    void aFileOthersCanReadIsMadePrivateWhenRead()
    {
        test::TempHome home;
        const QString path = home.writeFile(Paths::secretsFile(), R"({"s": {"a": "t"}})");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        QStringList lines;
        FileSecretStore store(path, [&](const QString& line) { lines << line; });
        QCOMPARE(store.read("s", "a").value(), "t");
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains("mode 644") && lines.first().contains("0600"), qPrintable(lines.first()));
    }

    // A damaged file is said to be damaged, kept aside as it was, and a new pairing writes a new one.
    void aDamagedFileIsKeptAsideAndSaidSo_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("damage");
        QTest::newRow("not JSON") << QByteArray("{not json") << "it is not JSON";
        QTest::newRow("not UTF-8") << QByteArray("{\"s\": {\"a\": \"t\xff\"}}") << "it is not UTF-8 text";
        QTest::newRow("an array") << QByteArray("[]") << "it is not a JSON object";
        QTest::newRow("a number for a secret") << QByteArray(R"({"s": {"a": 5}})") << "is not text";
    }
    void aDamagedFileIsKeptAsideAndSaidSo()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, damage);
        test::TempHome home;
        const QString path = home.writeFile(Paths::secretsFile(), content);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        QStringList lines;
        FileSecretStore store(path, [&](const QString& line) { lines << line; });

        const auto read = store.read("s", "a");
        QCOMPARE(read.error().kind, SecretError::Kind::NotFound);
        QVERIFY2(read.error().text.contains("damaged") && read.error().text.contains(damage), qPrintable(read.error().text));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith("[harkwell] keychain: " + path + " was damaged"));

        const QStringList aside = QDir(QFileInfo(path).absolutePath()).entryList({"secrets.json.damaged-*"});
        QCOMPARE(aside.size(), 1);
        QFile kept(QFileInfo(path).absolutePath() + "/" + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);

        QVERIFY(store.write("s", "a", "new").has_value());
        QCOMPARE(store.read("s", "a").value(), "new");
        QCOMPARE(lines.size(), 1);
    }

    // JSON holds text only: a secret that is not UTF-8 is refused rather than stored altered.
    void theFileRefusesSecretsThatAreNotText()
    {
        test::TempHome home;
        FileSecretStore store(Paths::secretsFile());
        const auto written = store.write("s", "a", QByteArray("t\xff\xfe", 3));
        QVERIFY(!written.has_value());
        QVERIFY(written.error().text.contains("not text"));
        QVERIFY(!QFile::exists(Paths::secretsFile()));
    }

    // One token wherever it lives, with a keyring that comes and goes (the live test runs the same
    // against gnome-keyring).
    void oneTokenAcrossKeyringAndFile()
    {
        test::TempHome home;
        std::atomic<bool> answers = false;
        auto owned = std::make_unique<FakeSecretStore>();
        FakeSecretStore* keyring = owned.get();
        SystemSecretStore store(
            {}, std::move(owned), [&] { return answers.load(); }, Paths::secretsFile());

        QVERIFY(store.write("s", "a", "headless").has_value());
        QCOMPARE(keyring->itemCount(), 0);
        QVERIFY(QFile::exists(Paths::secretsFile()));
        QCOMPARE(store.placeOf("s", "a").value(), SecretStore::Place::File);

        answers = true;
        keyring->setFailWrites(true);  // a keyring that answers and refuses: the file keeps the token
        QCOMPARE(store.read("s", "a").value(), "headless");
        QTRY_COMPARE(keyring->writeCount(), 1);
        QCOMPARE(store.read("s", "a").value(), "headless");
        QCOMPARE(keyring->writeCount(), 1);  // refused once, not asked again at every read

        keyring->setFailWrites(false);
        QVERIFY(store.write("s", "a", "paired").has_value());
        QCOMPARE(keyring->item("s", "a"), std::optional<QByteArray>("paired"));
        QVERIFY(!QFile::exists(Paths::secretsFile()));
        QCOMPARE(store.placeOf("s", "a").value(), SecretStore::Place::Keyring);

        answers = false;
        QVERIFY(store.write("s", "a", "newer").has_value());
        answers = true;
        // A keyring slow to take it (one stuck at its prompt): the file's token, the newer one, is
        // handed out at once, and moves in once the keyring has taken it.
        keyring->setWriteDelay(std::chrono::seconds(5));
        const int writesBefore = keyring->writeCount();
        QCOMPARE(store.read("s", "a").value(), "newer");
        QCOMPARE(keyring->writeCount(), writesBefore);
        QTRY_COMPARE_WITH_TIMEOUT(keyring->item("s", "a"), std::optional<QByteArray>("newer"), 30000);
        QTRY_VERIFY(!QFile::exists(Paths::secretsFile()));
        keyring->setWriteDelay(std::chrono::milliseconds(0));

        QVERIFY(store.remove("s", "a").has_value());
        QCOMPARE(keyring->itemCount(), 0);
        QCOMPARE(store.read("s", "a").error().kind, SecretError::Kind::NotFound);
        QCOMPARE(store.placeOf("s", "a").error().kind, SecretError::Kind::NotFound);
    }

    // A keyring slow to take the file-kept token (one stuck at its prompt): the paired flag the menu
    // shows comes from the token in the file at once.
    void aFileKeptTokenTellsPairedAtOnce()
    {
        test::TempHome home;
        QVERIFY(FileSecretStore(Paths::secretsFile()).write(Keychain::deviceTokenService(), kAccount, "tok").has_value());
        auto keyring = std::make_unique<FakeSecretStore>();
        keyring->setWriteDelay(std::chrono::seconds(10));
        SystemSecretStore store(
            {}, std::move(keyring), [] { return true; }, Paths::secretsFile());
        test::TestKeychain slow(store);
        QVERIFY(!slow->isPaired());  // not known yet: the read starts
        QTRY_VERIFY_WITH_TIMEOUT(slow->isPaired(), 5000);
    }

    void withoutASecretServiceTheFileIsUsedAndSaidOnce()
    {
        test::TempHome home;
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        QStringList lines;
        {
            SystemSecretStore store([&](const QString& line) { lines.append(line); });
            QVERIFY(store.write("s", "a", "t").has_value());
            QCOMPARE(store.read("s", "a").value(), "t");
        }
        if (!bus.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().contains(Paths::secretsFile()));
        QVERIFY(QFile::exists(Paths::secretsFile()));
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "tst_keychain.moc"
