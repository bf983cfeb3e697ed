// The logind power backend against python3-dbusmock's logind on a private bus that stands in for
// the system bus: while a recording holds off idle sleep it also holds a delay lock on sleep, so
// that PrepareForSleep(true) is handled before the machine sleeps; the delay lock goes once the
// sleep was handled, comes back after the wake, and everything goes on release.

#include "platform/power/LogindPowerManagement.h"
#include "support/PrivateSessionBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

using namespace harkwell;

namespace {

const QString kService = "org.freedesktop.login1";
const QString kPath = "/org/freedesktop/login1";

}  // namespace

class LogindPowerTest : public QObject {
    Q_OBJECT

    test::PrivateSessionBus daemon;
    QProcess logind;

    // The locks the mock holds, as "what/mode".
    QStringList locks()
    {
        const QDBusMessage reply = QDBusConnection::systemBus().call(
            QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.login1.Manager", "ListInhibitors"));
        QStringList held;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {"no answer"};
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            held.append(what + "/" + mode);
        }
        list.endArray();
        held.sort();
        return held;
    }
    // Without `wait`, the call is only sent: it is handled before any call this program sends after it.
    void emitPrepareForSleep(bool sleeping, bool wait = true)
    {
        QDBusMessage signal = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Mock", "EmitSignal");
        signal << QString("org.freedesktop.login1.Manager") << QString("PrepareForSleep") << QString("b")
               << QVariantList{sleeping};
        if (wait)
            QDBusConnection::systemBus().call(signal);
        else
            QDBusConnection::systemBus().asyncCall(signal);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!daemon.address().isEmpty(), "no private bus");
        // Before anything in this program reaches for the system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().toUtf8());
        QString python = QStandardPaths::findExecutable("python3", {"/usr/bin"});
        if (python.isEmpty())
            python = QStandardPaths::findExecutable("python3");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
        logind.setProcessEnvironment(environment);
        logind.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        logind.start(python, {"-m", "dbusmock", "--system", "--template", "logind"});
        QVERIFY(logind.waitForStarted(10000));
        QDBusServiceWatcher watcher(kService, QDBusConnection::systemBus(), QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        QVERIFY(QDBusConnection::systemBus().interface()->isServiceRegistered(kService) || registered.wait(20000));
    }
    void cleanupTestCase()
    {
        logind.terminate();
        logind.waitForFinished(5000);
    }

    void aRecordingDelaysSleepUntilItIsPaused()
    {
        LogindPowerManagement power;
        power.holdIdleSleep("Recording");
        QTRY_COMPARE(locks(), (QStringList{"idle/block", "sleep/delay"}));

        QStringList heldWhileHandling;
        connect(&power, &PowerManagement::willSleep, this, [&] { heldWhileHandling = locks(); });
        QSignalSpy woke(&power, &PowerManagement::didWake);
        emitPrepareForSleep(true);
        QTRY_VERIFY(!heldWhileHandling.isEmpty());
        QCOMPARE(heldWhileHandling, (QStringList{"idle/block", "sleep/delay"}));
        // The mock sees a lock go only when its descriptor's last copy closes, on its own loop,
        // which a loaded machine can hold up for seconds.
        QTRY_COMPARE_WITH_TIMEOUT(locks(), QStringList{"idle/block"}, 20000);

        emitPrepareForSleep(false);
        QTRY_COMPARE(woke.size(), 1);
        QTRY_COMPARE(locks(), (QStringList{"idle/block", "sleep/delay"}));

        power.releaseIdleSleep();
        QTRY_COMPARE_WITH_TIMEOUT(locks(), QStringList{}, 20000);
    }

    // The delay lock is asked for without waiting, so its grant can reach the app after a
    // PrepareForSleep: here logind sends the signal before it takes the hold's calls. A lock
    // granted once the sleep was handled must not be kept through it.
    void aLockGrantedAfterTheSleepWasHandledIsNotKept()
    {
        LogindPowerManagement power;
        QSignalSpy sleeping(&power, &PowerManagement::willSleep);
        QSignalSpy woke(&power, &PowerManagement::didWake);
        emitPrepareForSleep(true, /*wait*/ false);
        power.holdIdleSleep("Recording");
        QTRY_COMPARE(sleeping.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(locks(), QStringList{"idle/block"}, 20000);

        emitPrepareForSleep(false);
        QTRY_COMPARE(woke.size(), 1);
        QTRY_COMPARE(locks(), (QStringList{"idle/block", "sleep/delay"}));
        power.releaseIdleSleep();
        QTRY_COMPARE_WITH_TIMEOUT(locks(), QStringList{}, 20000);
    }

    // The recorder asks from the main thread, which must not wait on a slow or hung system bus:
    // the hold is asked for while logind cannot answer, and is in place once it can.
    void aHoldAskedOfAStoppedLogindIsTakenWhenItGoesOn()
    {
        LogindPowerManagement power;
        QSignalSpy refused(&power, &PowerManagement::holdRefused);
        QCOMPARE(::kill(pid_t(logind.processId()), SIGSTOP), 0);
        power.holdIdleSleep("Recording");
        QCOMPARE(::kill(pid_t(logind.processId()), SIGCONT), 0);
        QTRY_COMPARE(locks(), (QStringList{"idle/block", "sleep/delay"}));
        QCOMPARE(refused.size(), 0);

        // A release before the answers came lets them go as they come.
        power.releaseIdleSleep();
        QTRY_COMPARE_WITH_TIMEOUT(locks(), QStringList{}, 20000);
        QCOMPARE(::kill(pid_t(logind.processId()), SIGSTOP), 0);
        power.holdIdleSleep("Recording");
        power.releaseIdleSleep();
        QCOMPARE(::kill(pid_t(logind.processId()), SIGCONT), 0);
        QTRY_COMPARE(locks(), (QStringList{"idle/block", "sleep/delay"}));
        QTRY_COMPARE_WITH_TIMEOUT(locks(), QStringList{}, 20000);
    }

    void withoutARecordingNothingIsHeld()
    {
        LogindPowerManagement power;
        QSignalSpy sleeping(&power, &PowerManagement::willSleep);
        emitPrepareForSleep(true);
        QTRY_COMPARE(sleeping.size(), 1);
        QCOMPARE(locks(), QStringList{});
        emitPrepareForSleep(false);
    }
};

QTEST_GUILESS_MAIN(LogindPowerTest)
#include "tst_logind_power.moc"
