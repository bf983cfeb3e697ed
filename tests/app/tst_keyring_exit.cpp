// Quit while a keyring thread is blocked on a Secret Service that never answers, or while a
// folder's poll waits on its disk: nothing that thread goes on to use is destroyed at exit. The
// child ends through the application's last step; its keyring then answers (it is killed), or its
// folder's listing is let go, after exit has destroyed everything it would destroy, and
// AddressSanitizer watches the thread that goes on.

#include "platform/paths/Paths.h"
#include "support/PrivateSessionBus.h"
#include "support/TempHome.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// The child program at `program`, once it says it is ready.
void start(QProcess& child, const QString& program, int readyWithin)
{
    child.start(program, {});
    QVERIFY(child.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&] { return child.canReadLine(); }, readyWithin));
    QVERIFY(child.readLine().contains("ready"));
}

// Tells the child to quit and checks it ended as meant, with nothing for AddressSanitizer to say;
// `errors` receives what it wrote on its standard error.
void quitCleanly(QProcess& child, QByteArray& errors)
{
    child.write("quit\n");
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(90000));
    errors = child.readAllStandardError();
    QVERIFY2(!errors.contains("AddressSanitizer"), errors.constData());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

}  // namespace

class KeyringExitTest : public QObject {
    Q_OBJECT
private slots:
    void quitDuringABlockedReadTouchesNothingDestroyed()
    {
        TempHome home;
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());

        QProcess keyring;
        keyring.setProcessEnvironment(environment);
        keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        keyring.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HARKWELL_SILENT_KEYRING)});
        QVERIFY(keyring.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return keyring.canReadLine(); }, 20000));
        QVERIFY(keyring.readLine().contains("ready"));

        QProcess child;
        environment.insert(QStringLiteral("HARKWELL_SILENT_KEYRING_PID"), QString::number(keyring.processId()));
        // The use of what exit destroyed is the fault looked for; what the process keeps on purpose
        // to its end is no leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        child.setProcessEnvironment(environment);
        start(child, QStringLiteral(KEYRING_EXIT_CHILD), 30000);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QTest::qWaitFor([&] { return keyring.canReadLine(); }, 20000));  // the keyring is asked

        QByteArray errors;
        quitCleanly(child, errors);
        keyring.kill();
        keyring.waitForFinished(10000);
    }

    void quitDuringAHeldPollTouchesNothingDestroyed()
    {
        TempHome home;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        child.setProcessEnvironment(environment);
        start(child, QStringLiteral(POLL_EXIT_CHILD), 60000);
        if (QTest::currentTestFailed())
            return;

        QByteArray errors;
        quitCleanly(child, errors);
        if (QTest::currentTestFailed())
            return;
        // Its last words say why it ended without the poll.
        QFile log(Paths::logFile());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(log.readAll().contains("[harkwell] quit: a folder's poll is still under way"), errors.constData());
    }
};

QTEST_GUILESS_MAIN(KeyringExitTest)
#include "tst_keyring_exit.moc"
