// The tray menu's rows: the frame's order and shortcuts, the record section for each state of the
// recorder, its warnings and unfinished recordings, and the "Captures" section's visibility and
// rows for each state of upload, pairing, folder access, job counts and polling.

#include "MenuTree.h"
#include "app/CapturesSection.h"
#include "app/ContentView.h"

#include <QTest>

using namespace harkwell;

namespace {

using Access = std::optional<CaptureAccess::State>;

// Flattens only the top level of a menu into its texts, with each separator written as "---", so a
// whole section can be compared as one string list. For example, the rows Record, separator, Vault
// give {"Record…", "---", "Vault"}. Children are not included; use test::tree to see them.
QStringList texts(const MenuRows& rows)
{
    QStringList result;
    for (const MenuRow& row : rows)
        result << (row.kind == MenuRow::Kind::Separator ? QStringLiteral("---") : row.text);
    return result;
}

// Returns the first top-level row whose text matches exactly, or nullptr when none does. Children
// are not searched, so a Vault submenu row can only be reached through the Vault row's children.
const MenuRow* find(const MenuRows& rows, const QString& text)
{
    for (const MenuRow& row : rows)
        if (row.text == text)
            return &row;
    return nullptr;
}

using Record = RecordingMenuSection::Inputs;
using WarningKind = RecordingWarning::Kind;

// Builds a recovery sidecar with only the fields the record section reads: the id, whether the
// system side was silent, the optional microphone name, and whether the microphone side was
// silent. A missing microphone name means no microphone side was taken, so that side does not
// count toward silence.
RecordingSidecar pending(const QString& id, bool systemSilent, std::optional<QString> microphone, bool micSilent)
{
    RecordingSidecar sidecar;
    sidecar.id = id;
    sidecar.systemSideSilent = systemSilent;
    sidecar.microphoneName = std::move(microphone);
    sidecar.micSideSilent = micSilent;
    return sidecar;
}

// Builds record-section inputs with only the state and warnings set. The consent reminder, last
// result, recoveries and source keep their defaults, so a row that needs them sets them on the
// returned value.
Record recorder(RecordingState state, QList<RecordingWarning> warnings = {})
{
    Record in;
    in.state = std::move(state);
    in.warnings = std::move(warnings);
    return in;
}

// Builds a state of the given kind with its second member left empty. Failed states come from
// RecordingState::failed instead, which carries the message shown in the menu.
RecordingState with(RecordingState::Kind kind) { return {kind, {}}; }

// Baseline inputs that produce no Captures section at all. The clock is fixed at 14:30 so that the
// heartbeat's "Today" and "Yesterday" labels come out the same on every run. Pairing answers true,
// so the "not connected" rows appear only where a test row overrides it.
CapturesSection::Inputs quiet()
{
    CapturesSection::Inputs inputs;
    inputs.now = QDateTime(QDate(2026, 3, 4), QTime(14, 30));
    inputs.isPaired = [] { return true; };
    return inputs;
}

}  // namespace

// These declarations let QTest::addColumn and QFETCH carry the two input structs through data
// rows.
Q_DECLARE_METATYPE(harkwell::CapturesSection::Inputs)
Q_DECLARE_METATYPE(harkwell::RecordingMenuSection::Inputs)

class MenuTest : public QObject {
    Q_OBJECT
private slots:
    void frameOrderAndShortcuts()
    {
        int quits = 0;
        ContentView::Actions actions;
        actions.quit = [&] { ++quits; };
        // With default inputs and only a quit callback, no Captures section appears between Vault
        // and the commands. Compare capturesSectionSitsBetweenVaultAndCommands, where setting
        // watching adds it.
        const MenuRows rows = ContentView::build({}, actions);
        QCOMPARE(texts(rows), (QStringList{"Record\u2026", "---", "Vault", "---", "Search Vault\u2026", "Refresh",
                                  "Settings\u2026", "Welcome & guide\u2026", "Quit"}));
        QCOMPARE(find(rows, "Search Vault\u2026")->shortcut, QKeySequence("Ctrl+F"));
        QCOMPARE(find(rows, "Refresh")->shortcut, QKeySequence("Ctrl+R"));
        QCOMPARE(find(rows, "Settings\u2026")->shortcut, QKeySequence("Ctrl+,"));
        QVERIFY(find(rows, "Welcome & guide\u2026")->shortcut.isEmpty());
        QCOMPARE(find(rows, "Quit")->shortcut, QKeySequence("Ctrl+Q"));
        // Invoking the Quit row must reach the quit callback given in Actions exactly once.
        find(rows, "Quit")->action();
        QCOMPARE(quits, 1);

        const MenuRow* vault = find(rows, "Vault");
        // The Vault submenu shows today's count, here 0, in its label. Its own "Search Vault…" row
        // has no shortcut, unlike the top-level one checked above.
        QCOMPARE(texts(vault->children), (QStringList{"Today (0)", "---", "Search Vault\u2026"}));
        QCOMPARE(texts(vault->children.first().content()), QStringList{"No files created today"});
        QVERIFY(vault->children.last().shortcut.isEmpty());
    }

    // Each data row pairs record-section inputs with the expected test::tree text, in which child
    // rows are indented by two spaces.
    void recordSection_data()
    {
        QTest::addColumn<Record>("inputs");
        QTest::addColumn<QStringList>("rows");
        using Kind = RecordingState::Kind;
        // The same text is used as both input and expected output, so the failure row must echo
        // the failure message verbatim.
        const QString sysFailure = "Could not record System Audio: access denied";

        // Default-constructed state is idle, which shows the plain "Record…" row.
        QTest::newRow("idle") << recorder({}) << QStringList{"Record\u2026"};
        QTest::newRow("starting") << recorder(with(Kind::Starting)) << QStringList{"Starting recording\u2026"};
        QTest::newRow("finishing") << recorder(with(Kind::Finishing)) << QStringList{"Finishing recording\u2026"};
        QTest::newRow("recording all audio")
            << recorder(with(Kind::Recording)) << QStringList{"Recording \u00b7 All audio\u2026"};
        {
            Record in = recorder(with(Kind::Paused));
            // For a one-app source, the row names the app by the second argument, its display
            // name, and not by its identifier.
            in.source = RecordingSource::app("us.zoom.xos", "Zoom");
            QTest::newRow("one app, paused") << in << QStringList{"Paused \u00b7 Zoom\u2026"};
        }
        // The audio server is reached anew at each recording: no failure asks for a restart.
        QTest::newRow("failure about system audio: no restart")
            << recorder(RecordingState::failed(sysFailure)) << QStringList{sysFailure, "Dismiss"};
        // A warning follows the failure message and its Dismiss button; it does not replace them.
        QTest::newRow("system-audio failure with its warning")
            << recorder(RecordingState::failed(sysFailure), {{WarningKind::SystemAudio, "No system audio reached harkwell."}})
            << QStringList{sysFailure, "Dismiss", "No system audio reached harkwell."};
        QTest::newRow("other failure") << recorder(RecordingState::failed("Disk full")) << QStringList{"Disk full", "Dismiss"};
        QTest::newRow("system-audio warning while recording: no restart") << recorder(with(Kind::Recording),
            {{WarningKind::SystemAudio, "Silent"}}) << QStringList{"Recording \u00b7 All audio\u2026", "Silent"};
        QTest::newRow("system-audio warning while starting: no restart") << recorder(
            with(Kind::Starting), {{WarningKind::SystemAudio, "Silent"}}) << QStringList{"Starting recording\u2026", "Silent"};
        // A "Recording settings…" button follows the microphone-silent warning and the
        // speaker-echo warning. None follows the microphone-access, power or note warnings.
        QTest::newRow("each warning kind's buttons, in order")
            << recorder(with(Kind::Recording),
                   {{WarningKind::MicrophoneAccess, "mic off"}, {WarningKind::MicrophoneSilent, "mic silent"},
                       {WarningKind::Power, "battery"}, {WarningKind::Note, "note"}, {WarningKind::SpeakerEcho, "echo"}})
            << QStringList{"Recording \u00b7 All audio\u2026", "mic off", "mic silent", "Recording settings\u2026", "battery",
                   "note", "echo", "Recording settings\u2026"};
        {
            Record in = recorder(with(Kind::Recording), {{WarningKind::Note, "note"}});
            in.visibleConsentReminder = "Tell the others";
            in.lastResult = "Sent 2 parts";
            in.pendingRecovery = {pending("260301-100000", false, std::nullopt, false)};
            // The groups are expected in this fixed order: state, consent reminder, warnings, last
            // result, then one block per unfinished recording.
            QTest::newRow("groups in order: state, consent, warnings, result, recoveries")
                << in
                << QStringList{"Recording \u00b7 All audio\u2026", "Tell the others", "note", "Sent 2 parts",
                       "Unfinished recording 260301-100000", "  Send what was recorded", "  Discard"};
        }
        {
            Record in;
            // a (system silent, no microphone) and d (both sides silent) are silent. b has a
            // microphone side that was not silent, and c has a system side that was not silent, so
            // both count as unfinished. e is also unfinished but is being sent.
            in.pendingRecovery = {pending("a", true, std::nullopt, false), pending("b", true, "Mic", false),
                pending("c", false, "Mic", true), pending("d", true, "Mic", true), pending("e", false, std::nullopt, false)};
            // A recording listed as in flight shows "Sending recording e…" with no child rows, so
            // it cannot be sent or discarded twice.
            in.recoveriesInFlight = {"e"};
            QTest::newRow("recoveries: silent only when every side taken was silent; in flight has no action")
                << in
                << QStringList{"Record\u2026", "Silent recording a", "  Discard", "Unfinished recording b",
                       "  Send what was recorded", "  Discard", "Unfinished recording c", "  Send what was recorded", "  Discard",
                       "Silent recording d", "  Discard", "Sending recording e\u2026"};
        }
    }
    void recordSection()
    {
        QFETCH(Record, inputs);
        QFETCH(QStringList, rows);
        // test::tree is used here instead of texts so that each recovery's indented child buttons
        // are compared as well.
        QCOMPARE(test::tree(RecordingMenuSection::rows(inputs, {})), rows);
    }

    // The confirmDiscard stub records its message and detail, then confirms at once. Each confirm
    // entry is therefore followed directly by the recoverDiscard call it guards. Silent and
    // unfinished recordings must use different wording.
    void recordSectionActs()
    {
        QStringList calls;
        RecordingMenuSection::Actions actions;
        actions.bringRecorderForward = [&] { calls << "front"; };
        actions.discard = [&] { calls << "discard"; };
        actions.recoverSend = [&](const QString& id) { calls << "send:" + id; };
        actions.recoverDiscard = [&](const QString& id) { calls << "recoverDiscard:" + id; };
        actions.confirmDiscard = [&](const QString& message, const QString& detail, std::function<void()> onConfirm) {
            calls << "confirm:" + message + "|" + detail;
            onConfirm();
        };
        actions.openPrivacySettings = [&](const QString& link) { calls << "open:" + link; };
        actions.showSettings = [&] { calls << "settings"; };

        Record in = recorder(RecordingState::failed("system audio is off"),
            {{WarningKind::MicrophoneAccess, "mic"}, {WarningKind::MicrophoneSilent, "quiet"}});
        in.pendingRecovery = {pending("s", true, std::nullopt, false), pending("u", false, std::nullopt, false)};
        const MenuRows rows = RecordingMenuSection::rows(in, actions);
        // Dismiss must map to discard. The microphone-access and microphone-silent pair yields a
        // single "Recording settings…" row, which must map to showSettings.
        for (const char* text : {"Dismiss", "Recording settings\u2026"})
            test::findRow(rows, text)->action();
        // A silent recording's only child, at index 0, is Discard; it has no Send row.
        test::findRow(rows, "Silent recording s")->children[0].action();
        const auto unfinished = test::findRow(rows, "Unfinished recording u");
        // For an unfinished recording, index 0 is "Send what was recorded", which sends at once
        // without asking, and index 1 is Discard, which asks for confirmation first.
        unfinished->children[0].action();
        unfinished->children[1].action();
        QCOMPARE(calls, (QStringList{
                            "discard",
                            "settings",
                            "confirm:Discard silent recording s?|No audio reached harkwell during this recording, so it "
                            "holds only silence. It is deleted and not sent.",
                            "recoverDiscard:s",
                            "send:u",
                            "confirm:Discard unfinished recording u?|The audio recorded before harkwell stopped is deleted "
                            "and not sent. This cannot be undone.",
                            "recoverDiscard:u",
                        }));

        calls.clear();
        // Clicking the state row while paused brings the recorder forward and does nothing else.
        test::findRow(
            RecordingMenuSection::rows(recorder(with(RecordingState::Kind::Paused)), actions), "Paused \u00b7 All audio\u2026")
            ->action();
        QCOMPARE(calls, QStringList{"front"});
    }

    void capturesSectionSitsBetweenVaultAndCommands()
    {
        ContentView::Inputs inputs;
        inputs.recordingAvailable = false;
        inputs.captures = quiet();
        inputs.captures.watching = true;
        const QStringList rows = texts(ContentView::build(inputs, {}));
        // Because recording is unavailable, neither the Record row nor its separator appears, so
        // Vault comes first and Captures follows it directly.
        QCOMPARE(rows.mid(0, 3), (QStringList{"Vault", "Captures", "Capture: starting\u2026"}));
        // The section ends with "Open capture log", immediately followed by the separator before
        // the commands.
        QCOMPARE(rows.indexOf("Open capture log") + 1, rows.indexOf("---"));
    }

    void capturesRows_data()
    {
        QTest::addColumn<CapturesSection::Inputs>("inputs");
        // An empty expected list means the section is left out entirely, not shown with only a
        // header.
        QTest::addColumn<QStringList>("rows");  // empty: the section is left out

        QTest::newRow("fresh install: nothing to tell") << quiet() << QStringList{};
        {
            auto in = quiet();
            in.access = CaptureAccess::State::notConfigured();
            // An access state alone, whether not configured or ok, is not enough to show the
            // section.
            QTest::newRow("access not configured alone") << in << QStringList{};
            in.access = CaptureAccess::State::ok(3);
            QTest::newRow("access ok alone") << in << QStringList{};
        }
        {
            auto in = quiet();
            in.uploadEnabled = true;
            in.isPaired = [] { return false; };
            QTest::newRow("upload on, not paired")
                << in << QStringList{"Captures", "Mirelon not connected", "Connect in Settings\u2026", "Open capture log"};
            in.uploadEnabled = false;
            // With upload off, the section is omitted even though isPaired would answer false.
            QTest::newRow("upload off: pairing not asked") << in << QStringList{};
        }
        {
            auto in = quiet();
            in.access = CaptureAccess::State::denied();
            // Denied access is reported, because the folder exists but cannot be read.
            QTest::newRow("denied") << in
                                    << QStringList{
                                           "Captures", "Voice Memos cannot be read: permission denied", "Open capture log"};
            // Voice Memos keeps no folder here: its absence is no news.
            in.access = CaptureAccess::State::missing();
            QTest::newRow("missing") << in << QStringList{};
            in.access = CaptureAccess::State::empty();
            QTest::newRow("empty") << in
                                   << QStringList{"Captures", "Voice Memos: readable but no audio files", "Open capture log"};
        }
        {
            auto in = quiet();
            in.snapshot.pending = 2;
            in.snapshot.done = 15;
            in.snapshot.failed = 1;
            // Zero counts are dropped. Here processing is 0, so the line reads "2 pending, 15
            // done, 1 failed".
            QTest::newRow("counts line skips zero counts")
                << in << QStringList{"Captures", "2 pending, 15 done, 1 failed", "Open capture log"};
            in.snapshot = {};
            in.snapshot.processing = 1;
            in.snapshot.mostRecentId = "260304-091500";
            // The Latest row comes after "Open capture log". With no title, it shows the id.
            QTest::newRow("latest without title shows id")
                << in << QStringList{"Captures", "1 processing", "Open capture log", "Latest: 260304-091500"};
            // A title made only of whitespace counts as no title, so the id is shown.
            in.snapshot.mostRecentTitle = " ";
            QTest::newRow("latest with an empty title shows id")
                << in << QStringList{"Captures", "1 processing", "Open capture log", "Latest: 260304-091500"};
            in.snapshot.mostRecentTitle = "Standup notes";
            QTest::newRow("latest with title")
                << in << QStringList{"Captures", "1 processing", "Open capture log", "Latest: Standup notes"};
            in.snapshot.mostRecentId.reset();
            // Without an id there is no Latest row, even when a title is set.
            QTest::newRow("title without id: no latest row") << in << QStringList{"Captures", "1 processing", "Open capture log"};
        }
        {
            auto in = quiet();
            in.watching = true;
            QTest::newRow("watching, no poll yet")
                << in << QStringList{"Captures", "Capture: starting\u2026", "Open capture log"};
            in.lastPoll = QDateTime(QDate(2026, 3, 4), QTime(14, 5));
            // The last poll at 14:05 with no new capture yet reads "nothing new since launch".
            QTest::newRow("polled, nothing new")
                << in << QStringList{"Captures", "Checked 14:05 \u00b7 nothing new since launch", "Open capture log"};
            in.lastNewCapture = QDateTime(QDate(2026, 3, 3), QTime(21, 40));
            // "Yesterday" is relative to the day of the fixed clock, not to the real date.
            QTest::newRow("last new yesterday")
                << in << QStringList{"Captures", "Checked 14:05 \u00b7 last new Yesterday 21:40", "Open capture log"};
            in.lastNewCapture = QDateTime(QDate(2026, 3, 4), QTime(9, 2));
            QTest::newRow("last new today") << in
                                            << QStringList{
                                                   "Captures", "Checked 14:05 \u00b7 last new Today 09:02", "Open capture log"};
            in.overduePolls = {"Drop A (slow: 12.3 s a listing)"};
            // An overdue poll gets its own row after the heartbeat, with the folder's label quoted
            // as given.
            QTest::newRow("a poll overdue") << in
                                            << QStringList{"Captures", "Checked 14:05 \u00b7 last new Today 09:02",
                                                   "Checking Drop A (slow: 12.3 s a listing) is overdue", "Open capture log"};
            in.overduePolls.clear();
            in.notAnswering = {{"Drop B", QDateTime(QDate(2026, 3, 4), QTime(13, 50))}};
            QTest::newRow("a folder not answering") << in
                                                    << QStringList{"Captures", "Checked 14:05 \u00b7 last new Today 09:02",
                                                           "Drop B is not answering since 13:50", "Open capture log"};
            // When a reason is given, it is appended after a colon.
            in.notAnswering = {{"Drop B", QDateTime(QDate(2026, 3, 4), QTime(13, 50)), "the file helper did not start"}};
            QTest::newRow("a folder whose helper cannot start")
                << in
                << QStringList{"Captures", "Checked 14:05 \u00b7 last new Today 09:02",
                       "Drop B is not answering since 13:50: the file helper did not start", "Open capture log"};
            // What the polls find waits in its folder: nothing reads as taken.
            in.notAnswering.clear();
            in.vaultRefusal = CaptureStatus::VaultRefusal{QDateTime(QDate(2026, 3, 4), QTime(13, 20)), "Read-only file system"};
            // A vault refusal comes before the heartbeat. The heartbeat then says new files wait
            // for the vault instead of naming the last new capture.
            QTest::newRow("the vault refuses new notes")
                << in
                << QStringList{"Captures", "The vault cannot take new notes since 13:20: Read-only file system",
                       "Checked 14:05 \u00b7 new files wait for the vault", "Open capture log"};
            in.watching = false;
            // When nothing is watched, the heartbeat row is dropped but the refusal stays.
            QTest::newRow("the vault refuses, nothing watched now")
                << in
                << QStringList{
                       "Captures", "The vault cannot take new notes since 13:20: Read-only file system", "Open capture log"};
            // Captures a vault no longer set still holds are said with the way to finish them.
            in.vaultRefusal.reset();
            in.leftBehind = {{"/nowhere/Old Notes", 1}, {"/nowhere/Work", 3}};
            // The wording follows the count: 1 gives "capture was … finish it", 3 gives "captures
            // were … finish them".
            QTest::newRow("captures left in earlier vaults")
                << in
                << QStringList{"Captures",
                       "1 capture was left unfinished in /nowhere/Old Notes; set it as the vault in Settings to finish it",
                       "3 captures were left unfinished in /nowhere/Work; set it as the vault in Settings to finish them",
                       "Open capture log"};
        }
        {
            auto in = quiet();
            in.uploadEnabled = true;
            in.isPaired = [] { return false; };
            in.access = CaptureAccess::State::denied();
            in.snapshot.pending = 1;
            in.snapshot.mostRecentId = "260304-091500";
            in.watching = true;
            // With every input set together, the rows keep a fixed order: pairing, access, counts,
            // heartbeat, log, latest.
            QTest::newRow("everything at once, in order")
                << in
                << QStringList{"Captures", "Mirelon not connected", "Connect in Settings\u2026",
                       "Voice Memos cannot be read: permission denied", "1 pending", "Capture: starting\u2026",
                       "Open capture log", "Latest: 260304-091500"};
        }
    }
    void capturesRows()
    {
        QFETCH(CapturesSection::Inputs, inputs);
        QFETCH(QStringList, rows);
        // Only the top level is compared, because the Captures rows checked here have no children.
        QCOMPARE(texts(CapturesSection::rows(inputs, {})), rows);
    }

    void capturesRowsAct()
    {
        auto in = quiet();
        in.access = CaptureAccess::State::denied();
        in.uploadEnabled = true;
        in.isPaired = [] { return false; };
        in.snapshot.done = 1;
        in.snapshot.mostRecentId = "260304-091500";
        in.snapshot.mostRecentTitle = "Title";
        QStringList calls;
        CapturesSection::Actions actions;
        actions.showSettings = [&] { calls << "settings"; };
        actions.openLog = [&] { calls << "log"; };
        actions.openInboxNote = [&](const QString& id) { calls << "note:" + id; };
        const MenuRows rows = CapturesSection::rows(in, actions);
        for (const MenuRow& row : rows) {
            // Every button row must carry an action, and every other row must carry none.
            QCOMPARE(row.kind == MenuRow::Kind::Button, bool(row.action));
            if (row.action)
                row.action();
        }
        // The buttons act in row order. The Latest row opens the note by its id, even though it
        // displays the title.
        QCOMPARE(calls, (QStringList{"settings", "log", "note:260304-091500"}));
    }

    // isPaired is a callback so that pairing is queried only when upload is on. Each build with
    // upload on must query it exactly once.
    void pairingIsAskedOnlyWhileUploadIsOn()
    {
        auto in = quiet();
        int asked = 0;
        in.isPaired = [&] {
            ++asked;
            return true;
        };
        CapturesSection::rows(in, {});
        QCOMPARE(asked, 0);
        in.uploadEnabled = true;
        CapturesSection::rows(in, {});
        QCOMPARE(asked, 1);
    }

    void heartbeatOlderDayUsesShortDate()
    {
        // QLocale::setDefault holds for the rest of the process. Setting US English makes the
        // short month-and-day form predictable.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        const QDateTime now(QDate(2026, 3, 4), QTime(14, 30));
        // A last new capture older than yesterday is shown with a short date instead of "Today" or
        // "Yesterday".
        QCOMPARE(CapturesSection::heartbeatLine(
                     QDateTime(QDate(2026, 3, 4), QTime(14, 5)), QDateTime(QDate(2026, 2, 27), QTime(8, 0)), now),
            QString("Checked 14:05 \u00b7 last new Feb 27 08:00"));
    }
};

// QTEST_MAIN creates the application object suited to the Qt modules linked, unlike the GUI-less
// main used by the exit test.
QTEST_MAIN(MenuTest)
#include "tst_menu.moc"
