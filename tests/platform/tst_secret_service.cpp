// The token store against a real Secret Service: gnome-keyring-daemon on a private session bus,
// unlocked from standard input, started and stopped as a desktop's keyring comes and goes. One
// token, wherever it lives: what pairing wrote is what the next start reads.

#include "platform/paths/Paths.h"
#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/SecretServiceStore.h"
#include "platform/secrets/SystemSecretStore.h"
#include "support/PrivateSessionBus.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace harkwell;

namespace {

const QString kService = "app.harkwell.Harkwell";
const QString kAccount = "mirelon_device_token";

// The methods called, one a line, from a monitor's record.
QString members(const QString& calls)
{
    QStringList names;
    for (const QString& line : calls.split('\n'))
        if (const qsizetype at = line.indexOf("member="); at >= 0)
            names << line.mid(at);
    return names.join('\n');
}

// Every method call on a bus, as dbus-monitor records them, line by line: a monitor writing into a
// pipe would otherwise keep its last calls in its buffer.
class CallMonitor {
public:
    explicit CallMonitor(const QString& address)
    {
        m_monitor.setStandardOutputFile(m_dir.filePath("calls"));
        m_monitor.start("stdbuf", {"-oL", "dbus-monitor", "--address", address, "type='method_call'"});
    }
    ~CallMonitor()
    {
        m_monitor.terminate();
        m_monitor.waitForFinished(10000);
    }
    bool started() { return m_monitor.waitForStarted(10000); }
    QString calls() const
    {
        QFile file(m_dir.filePath("calls"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_monitor;
};

// The calls that would put a keyring's prompt before the user.
const char* const kPrompting[] = {"member=CreateCollection", "member=Prompt", "member=Unlock"};

// Makes this program read the token once and say how the read ended, in a process of its own:
// libsecret keeps its connection and session for the process, so only a fresh one asks the
// service exactly as the application's first read does.
constexpr char kReadOnceFlag[] = "--read-once";

// The secret, or the error's text, so that a failure shows what went wrong.
QByteArray shown(const std::expected<QByteArray, SecretError>& secret)
{
    return secret ? *secret : "error: " + secret.error().text.toUtf8();
}

}  // namespace

class SecretServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<test::PrivateSessionBus> m_bus;
    QTemporaryDir m_runtime;
    QProcess m_keyring;
    QMutex m_linesLock;
    QStringList m_lines;  // guarded by m_linesLock: a store's move logs from its own thread

    QString lines()
    {
        QMutexLocker locker(&m_linesLock);
        return m_lines.join('\n');
    }

    QDBusConnection bus() { return QDBusConnection(QStringLiteral("harkwell-secret-test")); }

    bool keyringOwnsItsName()
    {
        return bus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
    }

    // A keyring daemon of this test's own, its keyring in the temporary home, unlocked with a
    // password given on standard input, as a login session does.
    // `home`: where its keyrings are kept; the test's home when none is given.
    void startKeyring(bool unlocked = true, const QString& home = {})
    {
        const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
        QVERIFY2(!daemon.isEmpty(), "gnome-keyring-daemon is missing; scripts/setup installs it");
        QProcessEnvironment environment;
        environment.insert("HOME", home.isEmpty() ? m_home->path() : home);
        environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        environment.insert("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        environment.insert("PATH", qEnvironmentVariable("PATH"));
        m_keyring.setProcessEnvironment(environment);
        m_keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_keyring.setStandardOutputFile(QProcess::nullDevice());
        QStringList arguments{"--foreground", "--components=secrets"};
        if (unlocked)
            arguments << "--unlock";
        m_keyring.start(daemon, arguments);
        QVERIFY(m_keyring.waitForStarted(10000));
        if (unlocked)
            m_keyring.write("harkwell-test-password");
        m_keyring.closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT(keyringOwnsItsName(), 20000);
    }
    void stopKeyring()
    {
        if (m_keyring.state() == QProcess::NotRunning)
            return;
        m_keyring.terminate();
        QVERIFY(m_keyring.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!keyringOwnsItsName(), 10000);
    }

    // A fresh store, as the application makes at each start.
    std::unique_ptr<SystemSecretStore> start()
    {
        return std::make_unique<SystemSecretStore>([this](const QString& line) {
            QMutexLocker locker(&m_linesLock);
            m_lines << line;
        });
    }

private slots:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_bus = std::make_unique<test::PrivateSessionBus>();
        QVERIFY2(!m_bus->address().isEmpty(), "dbus-daemon did not start");
        QVERIFY(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // libsecret reaches the session bus named here; nothing of the user's session is touched.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().toUtf8());
        QVERIFY(QDBusConnection::connectToBus(m_bus->address(), "harkwell-secret-test").isConnected());
    }
    void cleanupTestCase()
    {
        stopKeyring();
        QDBusConnection::disconnectFromBus("harkwell-secret-test");
        m_bus.reset();
        m_home.reset();
    }
    void cleanup()
    {
        stopKeyring();
        QMutexLocker locker(&m_linesLock);
        m_lines.clear();
    }

    void theKeyringKeepsOneSecretPerItem()
    {
        startKeyring();
        QVERIFY(SecretServiceStore::isAvailable());
        SecretServiceStore keyring;
        QVERIFY(keyring.write(kService, "item", "first").has_value());
        QVERIFY(keyring
                    .write(kService, "item",
                        QByteArray("se\xff"
                                   "cond",
                            7))
                    .has_value());
        QCOMPARE(shown(keyring.read(kService, "item")), QByteArray("se\xff"
                                                                   "cond",
                                                            7));
        QVERIFY(keyring.remove(kService, "item").has_value());
        QVERIFY(keyring.remove(kService, "item").has_value());
        QCOMPARE(keyring.read(kService, "item").error().kind, SecretError::Kind::NotFound);
    }

    // Paired while the keyring was away, started again once it answers: the token is found, moved
    // into the keyring and out of the plain file.
    void aTokenWrittenWithoutTheKeyringMovesInWhenItAnswers()
    {
        QVERIFY(!SecretServiceStore::isAvailable());
        QVERIFY(start()->write(kService, kAccount, "paired-headless").has_value());
        QVERIFY(QFile::exists(Paths::secretsFile()));
        QVERIFY(lines().contains("no Secret Service answers"));

        startKeyring();
        auto next = start();
        QCOMPARE(shown(next->read(kService, kAccount)), QByteArray("paired-headless"));
        QTRY_VERIFY2_WITH_TIMEOUT(
            lines().contains("moved from " + Paths::secretsFile() + " into the Secret Service"), qPrintable(lines()), 20000);
        QVERIFY(!QFile::exists(Paths::secretsFile()));
        QCOMPARE(shown(SecretServiceStore().read(kService, kAccount)), QByteArray("paired-headless"));
        QVERIFY(next->remove(kService, kAccount).has_value());
    }

    // Paired into the keyring, then a start before the keyring answers, then the keyring comes
    // up: the same store finds the token as soon as it is there, and a new pairing replaces it.
    void aKeyringThatComesLateIsUsedWhenItAnswers()
    {
        startKeyring();
        QVERIFY(start()->write(kService, kAccount, "in-keyring").has_value());
        QVERIFY(!QFile::exists(Paths::secretsFile()));
        stopKeyring();

        auto early = start();
        QCOMPARE(early->read(kService, kAccount).error().kind, SecretError::Kind::NotFound);
        startKeyring();
        QCOMPARE(shown(early->read(kService, kAccount)), QByteArray("in-keyring"));

        QVERIFY(early->write(kService, kAccount, "paired-again").has_value());
        QCOMPARE(shown(start()->read(kService, kAccount)), QByteArray("paired-again"));
        QVERIFY(!QFile::exists(Paths::secretsFile()));
        QVERIFY(early->remove(kService, kAccount).has_value());
        QCOMPARE(start()->read(kService, kAccount).error().kind, SecretError::Kind::NotFound);
    }

    // A keyring with no login keyring (a first start on a fresh desktop) or a locked one: harkwell
    // puts no prompt before the user. Nothing is created or unlocked; the token is kept in the file,
    // served from there, and stays there. The bus is watched for the calls that would prompt.
    void noPromptWithoutAnOpenDefaultKeyring_data()
    {
        QTest::addColumn<bool>("loginKeyring");
        QTest::newRow("no default keyring") << false;
        QTest::newRow("locked default keyring") << true;
    }
    void noPromptWithoutAnOpenDefaultKeyring()
    {
        QFETCH(bool, loginKeyring);
        QTemporaryDir keyrings;
        if (loginKeyring) {
            startKeyring(true, keyrings.path());  // the login keyring is made, then locked by the daemon's end
            stopKeyring();
        }
        CallMonitor monitor(m_bus->address());
        QVERIFY2(monitor.started(), "dbus-monitor is missing");
        QTRY_VERIFY_WITH_TIMEOUT(monitor.calls().contains("member=NameLost"), 20000);  // watching
        startKeyring(false, keyrings.path());

        QVERIFY(start()->write(kService, kAccount, "paired").has_value());
        auto next = start();
        QCOMPARE(shown(next->read(kService, kAccount)), QByteArray("paired"));
        next.reset();  // its move into the keyring, tried, has ended
        QCOMPARE(shown(FileSecretStore(Paths::secretsFile()).read(kService, kAccount)), QByteArray("paired"));
        QVERIFY(FileSecretStore(Paths::secretsFile()).remove(kService, kAccount).has_value());

        stopKeyring();
        // The monitor has seen the store's calls.
        QTRY_VERIFY2_WITH_TIMEOUT(monitor.calls().contains("member=OpenSession"), qPrintable(monitor.calls()), 20000);
        const QString calls = monitor.calls();
        for (const char* prompting : kPrompting)
            QVERIFY2(!calls.contains(prompting), qPrintable(members(calls)));
    }

    // A token kept in a keyring that is locked (the session has not opened it yet) is not read:
    // reading would put the keyring's unlock prompt before the user. The read fails, saying why,
    // and nothing asks to unlock.
    void aTokenInALockedKeyringIsNotRead()
    {
        QTemporaryDir keyrings;
        startKeyring(true, keyrings.path());
        QVERIFY(SecretServiceStore().write(kService, kAccount, "locked away").has_value());
        stopKeyring();  // the keyring is locked when its daemon ends
        CallMonitor monitor(m_bus->address());
        QVERIFY2(monitor.started(), "dbus-monitor is missing");
        QTRY_VERIFY_WITH_TIMEOUT(monitor.calls().contains("member=NameLost"), 20000);  // watching
        startKeyring(false, keyrings.path());

        const auto read = SecretServiceStore().read(kService, kAccount);
        QVERIFY2(!read, read ? read->constData() : "");
        QVERIFY2(read.error().text.contains("locked"), qPrintable(read.error().text));
        stopKeyring();
        QTRY_VERIFY2_WITH_TIMEOUT(monitor.calls().contains("member=SearchItems"), qPrintable(monitor.calls()), 20000);
        const QString calls = monitor.calls();
        for (const char* prompting : kPrompting)
            QVERIFY2(!calls.contains(prompting), qPrintable(members(calls)));
    }

    // A keyring waiting on its unlock prompt takes the call and never answers: the call fails at
    // its time limit and is not sent again, which would keep its caller waiting as long once more.
    void aCallThatTimesOutIsNotSentAgain()
    {
        QProcess silent;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        silent.setProcessEnvironment(environment);
        silent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        silent.start("/usr/bin/python3", {HARKWELL_SILENT_KEYRING});
        QVERIFY(silent.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return silent.canReadLine(); }, 20000));
        QVERIFY(silent.readLine().contains("ready"));

        QProcess reader;
        reader.setProcessEnvironment(environment);
        reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        reader.start(QCoreApplication::applicationFilePath(), {kReadOnceFlag});
        QVERIFY(reader.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 180000));
        QCOMPARE(reader.exitCode(), 0);
        QCOMPARE(reader.readAllStandardOutput().trimmed(), QByteArray("timed out, unavailable"));
        silent.terminate();
        QVERIFY(QTest::qWaitFor([&] { return silent.state() == QProcess::NotRunning; }, 10000));
        // Each call libsecret made, taken once.
        QList<QByteArray> calls = silent.readAllStandardOutput().split('\n');
        calls.removeAll(QByteArray());
        QVERIFY(!calls.isEmpty());
        for (const QByteArray& call : std::as_const(calls))
            QVERIFY2(calls.count(call) == 1, call.constData());
        QTRY_VERIFY_WITH_TIMEOUT(!keyringOwnsItsName(), 10000);
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], kReadOnceFlag) == 0) {
        const auto read = SecretServiceStore().read(kService, kAccount);
        const bool unavailable = !read && read.error().kind == SecretError::Kind::Unavailable;
        std::printf("%s, %s\n",
            read                    ? "read"
            : read.error().timedOut ? "timed out"
                                    : "failed",
            unavailable ? "unavailable" : "not unavailable");
        return 0;
    }
    QCoreApplication app(argc, argv);
    SecretServiceTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_secret_service.moc"
