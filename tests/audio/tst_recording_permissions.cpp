// The microphone permission as the recorder reads and asks for it, the privacy settings links, and
// the two observable values (meters and elapsed time) the recorder's views follow.

#include "audio/RecordingClock.h"
#include "audio/RecordingMeters.h"
#include "audio/RecordingPermissions.h"
#include "foundation/HarkwellLog.h"
#include "platform/microphone/DesktopMicrophoneAccess.h"
#include "platform/microphone/FakeMicrophoneAccess.h"
#include "platform/paths/Paths.h"
#include "support/LogFile.h"
#include "support/TempHome.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace harkwell;

// Checks how RecordingPermissions turns a microphone access object's authorization into a status.
// It also checks when RecordingPermissions actually prompts, what it logs, which privacy settings
// pages it opens, and that the meters and clock signal each new value. Each test sets up a
// FakeMicrophoneAccess (or the desktop one) with an authorization, an ability to ask and an
// answer, then makes the call. It then checks the returned result, the fake's request count and
// opened pages, and the log text. The metatype declarations let both enum types serve as QTest
// data columns.
Q_DECLARE_METATYPE(harkwell::MicrophoneAuthorization)
Q_DECLARE_METATYPE(harkwell::RecordingPermissions::MicrophoneStatus)

namespace {

using test::logText;

}  // namespace

class RecordingPermissionsTest : public QObject {
    Q_OBJECT
private slots:
    // Restricted has no status of its own: the table expects it folded into Denied, while the
    // other three authorizations map one to one.
    void statusFollowsTheAuthorization_data()
    {
        using Status = RecordingPermissions::MicrophoneStatus;
        QTest::addColumn<MicrophoneAuthorization>("authorization");
        QTest::addColumn<Status>("status");
        QTest::newRow("authorised") << MicrophoneAuthorization::Authorized << Status::Authorized;
        QTest::newRow("not determined") << MicrophoneAuthorization::NotDetermined << Status::NotDetermined;
        QTest::newRow("denied") << MicrophoneAuthorization::Denied << Status::Denied;
        QTest::newRow("restricted shows as denied") << MicrophoneAuthorization::Restricted << Status::Denied;
    }
    void statusFollowsTheAuthorization()
    {
        QFETCH(MicrophoneAuthorization, authorization);
        QFETCH(RecordingPermissions::MicrophoneStatus, status);
        FakeMicrophoneAccess access;
        access.setAuthorization(authorization);
        QCOMPARE(RecordingPermissions::microphoneStatus(access), status);
    }

    // Each row gives the starting authorization, whether the build may ask, the fake's answer, the
    // expected result, the expected number of prompts and the expected log line. An empty line
    // means no microphone line at all. Example: Denied with canAsk true still prompts once, and
    // the answer false returns false.
    void requestingAccess_data()
    {
        QTest::addColumn<MicrophoneAuthorization>("authorization");
        QTest::addColumn<bool>("canAsk");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("already granted: no question, no line")
            << MicrophoneAuthorization::Authorized << true << false << true << 0 << QString();
        QTest::newRow("denied before: asked again, denied")
            << MicrophoneAuthorization::Denied << true << false << false << 1 << "[harkwell] recorder: microphone access denied";
        QTest::newRow("not determined: granted") << MicrophoneAuthorization::NotDetermined << true << true << true << 1
                                                 << "[harkwell] recorder: microphone access granted";
        // When the build cannot ask, the fake's answer true never counts: zero requests and a
        // false result, although the authorization is NotDetermined.
        QTest::newRow("build cannot ask")
            << MicrophoneAuthorization::NotDetermined << false << true << false << 0
            << "[harkwell] recorder: no NSMicrophoneUsageDescription in this build; not requesting microphone access";
    }
    void requestingAccess()
    {
        QFETCH(MicrophoneAuthorization, authorization);
        QFETCH(bool, canAsk);
        QFETCH(bool, answer);
        QFETCH(bool, granted);
        QFETCH(int, requests);
        QFETCH(QString, logLine);
        // TempHome gives the log a fresh home, so logText sees only this row's lines.
        test::TempHome home;
        FakeMicrophoneAccess access;
        access.setAuthorization(authorization);
        access.setCanAsk(canAsk);
        access.setAnswer(answer);

        // requestMicrophone returns a coroutine task; waitFor runs it to completion on this thread
        // before the result is compared.
        QCOMPARE(QCoro::waitFor(RecordingPermissions::requestMicrophone(access)), granted);
        QCOMPARE(access.requests(), requests);
        const QString log = logText();
        // An empty expected line stands for the already-authorised row, where nothing mentioning
        // the microphone may be logged.
        if (logLine.isEmpty())
            QVERIFY(!log.contains("microphone"));
        else
            QVERIFY2(log.contains(logLine), qPrintable(log));
    }

    void linuxNeverNeedsToAsk()
    {
        // The desktop access reports Authorized outright, so the request resolves true without any
        // prompt.
        DesktopMicrophoneAccess desktop;
        QCOMPARE(RecordingPermissions::microphoneStatus(desktop), RecordingPermissions::MicrophoneStatus::Authorized);
        QVERIFY(QCoro::waitFor(RecordingPermissions::requestMicrophone(desktop)));
    }

    void settingsLinksGoToTheirPages()
    {
        test::TempHome home;
        FakeMicrophoneAccess access;
        RecordingPermissions::openMicrophoneSettings(access);
        // The first page opens; after setOpens(false) the second open fails, yet the fake still
        // records both pages asked for.
        access.setOpens(false);
        RecordingPermissions::openSystemAudioSettings(access);
        QCOMPARE(access.openedPages(), QStringList({"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                                           "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture"}));
        // A desktop without the page only leaves a note of where the user was sent.
        const QString log = logText();
        // Only the failed open is logged, so the page that did open must not appear in the log.
        QVERIFY(!log.contains("Privacy_Microphone"));
        QVERIFY(log.contains("Privacy_AudioCapture"));
    }

    void everyReadingIsAnnounced()
    {
        RecordingMeters meters;
        RecordingClock clock;
        // Both start at zero: default-constructed levels and 0.0 seconds elapsed.
        QCOMPARE(meters.levels(), RecordingLevels{});
        QCOMPARE(clock.elapsed(), 0.0);
        QSignalSpy levels(&meters, &RecordingMeters::levelsChanged);
        QSignalSpy elapsed(&clock, &RecordingClock::elapsedChanged);

        const RecordingLevels reading{0.5f, 0.25f, 0.75f, 0.125f};
        meters.setLevels(reading);
        meters.setLevels(reading);  // equal, still announced: the meters redraw on each reading
        clock.setElapsed(3);
        // Two equal setLevels calls give two signals, and the single setElapsed gives one signal
        // whose first argument carries 3.0.
        QCOMPARE(levels.count(), 2);
        QCOMPARE(meters.levels(), reading);
        QCOMPARE(elapsed.count(), 1);
        QCOMPARE(elapsed.first().first().toDouble(), 3.0);
    }
};

// QCoreApplication is enough here since no widgets are involved.
QTEST_GUILESS_MAIN(RecordingPermissionsTest)
#include "tst_recording_permissions.moc"
