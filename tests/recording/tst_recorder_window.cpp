// The recorder panel offscreen: when it rises and hides, what it shows in each state, what its
// controls do, the discard alert, the quick-record key, its saved frame, and the level bars.

#include "SessionFixture.h"
#include "support/AccessKeyCheck.h"

#include "foundation/Contrast.h"
#include "foundation/HarkwellLog.h"
#include "foundation/HotkeyNames.h"
#include "platform/defaults/Defaults.h"
#include "platform/hotkeys/FakeGlobalKeys.h"
#include "platform/paths/Paths.h"
#include "recording/LevelMeter.h"
#include "recording/RecorderView.h"
#include "recording/RecorderWindowController.h"
#include "support/LogFile.h"
#include "support/ShownTexts.h"
#include "support/WidgetShot.h"
#include "vault/HotkeyManager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

using namespace harkwell;
using Kind = RecordingState::Kind;

namespace {

using test::logText;

// A button's text as it shows: "&&" is a literal "&", a single "&" marks a mnemonic.
QString shown(const QString& text)
{
    // Each '&' that has a following character is dropped and that character is kept. So "Stop &&
    // send" reads "Stop & send" and "&Record" reads "Record". A lone trailing '&' is kept as it
    // is.
    QString plain;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        plain += text[i];
    }
    return plain;
}

// Returns the first push button whose shown text matches and that would be visible with the panel.
// isVisibleTo lets this work before the panel is on screen. Returns null when nothing matches, and
// the callers below dereference the result directly.
QPushButton* button(QWidget* panel, const QString& text)
{
    for (QPushButton* b : panel->findChildren<QPushButton*>())
        if (shown(b->text()) == text && b->isVisibleTo(panel))
            return b;
    return nullptr;
}

// The tests expect one meter when the microphone is off and two when it is on.
int visibleMeters(QWidget* panel)
{
    const auto meters = panel->findChildren<LevelMeter*>();
    return int(std::count_if(meters.begin(), meters.end(), [panel](LevelMeter* m) { return m->isVisibleTo(panel); }));
}

// Texts come in findChildren order, so comparisons against QStringList literals depend on that
// order.
QStringList buttons(QWidget* panel)
{
    QStringList texts;
    for (QPushButton* b : panel->findChildren<QPushButton*>())
        if (b->isVisibleTo(panel))
            texts.append(shown(b->text()));
    return texts;
}

// Members are built in declaration order: the fixture and its session, then the key names, then
// the controller that holds references to both. Destruction runs in reverse, so the controller
// goes before the session.
struct Window {
    test::SessionFixture f;
    HotkeyNames keyNames;
    RecorderWindowController controller{*f.session, f.settings, keyNames};
    // Null until the controller has made its panel.
    RecorderView* view() const { return controller.panel() ? controller.panel()->findChild<RecorderView*>() : nullptr; }
};

}  // namespace

class TestRecorderWindow : public QObject {
    Q_OBJECT

private slots:
    void thePanelRisesOncePerRecordingAndHidesAtIdle()
    {
        Window w;
        w.controller.install();
        QCoreApplication::processEvents();
        // install on its own makes no panel while the session is idle.
        QVERIFY(!w.controller.panel());  // idle at launch makes nothing

        w.f.start();
        // The panel appears through the event loop after the state changes, so QTRY polls for up
        // to 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(w.controller.panel() && w.controller.panel()->isVisible(), 5000);
        QCOMPARE(w.controller.panel()->windowTitle(), QStringLiteral("harkwell Recorder"));
        QVERIFY(w.controller.panel()->windowFlags() & Qt::Tool);
        QVERIFY(w.controller.panel()->windowFlags() & Qt::WindowStaysOnTopHint);

        w.controller.panel()->close();  // the user closes it: hidden, nothing stops
        // Pausing after the close checks that a state change other than a start does not raise the
        // panel again.
        w.f.session->pause();
        QCoreApplication::processEvents();
        QVERIFY(!w.controller.panel()->isVisible());
        QCOMPARE(w.f.session->state().kind, Kind::Paused);

        // After discarding, the session is idle and the panel stays hidden. The next start raises
        // it once more.
        w.f.session->discard();
        QCoreApplication::processEvents();
        QVERIFY(!w.controller.panel()->isVisible());
        w.f.start();
        QTRY_VERIFY_WITH_TIMEOUT(w.controller.panel()->isVisible(), 5000);
    }

    void withoutShowWindowTheQuickKeyRaisesIt()
    {
        Window w;
        w.f.settings.update([](AppSettings& s) {
            s.recordingShowWindow = false;
            s.recordingSource = RecordingSource::app("us.zoom.xos", "Zoom");
            s.recordingIncludeMicrophone = false;
        });
        // Keeps a raw pointer before HotkeyManager takes ownership, so the test can still press
        // the fake key.
        auto keys = std::make_unique<FakeGlobalKeys>();
        FakeGlobalKeys* fake = keys.get();
        HotkeyManager hotkeys(std::move(keys));
        w.controller.install();
        w.controller.applyQuickKey(hotkeys);
        QVERIFY(hotkeys.isRecordKeyRegistered());

        // With recordingShowWindow off, the key starts recording with the source and microphone
        // choice from settings, and no panel is made.
        fake->press(HotkeyManager::kRecordKeyId);
        QTRY_COMPARE_WITH_TIMEOUT(w.f.session->state().kind, Kind::Recording, 5000);
        QCoreApplication::processEvents();
        QVERIFY(!w.controller.panel());
        QCOMPARE(w.f.session->options().source, RecordingSource::app("us.zoom.xos", "Zoom"));
        QVERIFY(!w.f.session->options().includeMicrophone);
        // Exactly one start line in the log. The same count after the second press shows that the
        // press did not start again.
        QCOMPARE(logText().count("[harkwell] recorder: start from the quick-record key"), 1);

        fake->press(HotkeyManager::kRecordKeyId);  // during the recording: only the panel
        QTRY_VERIFY_WITH_TIMEOUT(w.controller.panel() && w.controller.panel()->isVisible(), 5000);
        QCOMPARE(logText().count("[harkwell] recorder: start from the quick-record key"), 1);
        // The controls show what the quick start took.
        QCOMPARE(w.view()->source(), RecordingSource::app("us.zoom.xos", "Zoom"));
        QVERIFY(!w.view()->microphone());

        // Turning the setting off and applying it again must unregister the key.
        w.f.settings.update([](AppSettings& s) { s.recordingQuickKey = false; });
        w.controller.applyQuickKey(hotkeys);
        QVERIFY(!hotkeys.isRecordKeyRegistered());
    }

    // The reload button's symbol is drawn like the app's others, in the panel's quiet text colour,
    // not the desktop's coloured stock icon.
    void theReloadSymbolIsDrawnInTheTextColour_data()
    {
        QTest::addColumn<test::Shade>("shade");
        QTest::newRow("light") << test::Shade::Light;
        QTest::newRow("dark") << test::Shade::Dark;
    }

    // Every pixel with alpha of at least 200 must be within 24 of the secondary text colour, as a
    // sum of the red, green and blue differences. At least 21 such pixels are required, so a blank
    // icon fails.
    void theReloadSymbolIsDrawnInTheTextColour()
    {
        QFETCH(test::Shade, shade);
        const test::ShadeScope palette(shade);
        Window w;
        RecorderView view(*w.f.session, w.f.settings, w.keyNames, [](const QPalette& p) { return p.color(QPalette::Highlight); });
        auto* reload = view.findChild<QToolButton*>();
        QVERIFY(reload);
        const QColor expected = Contrast::secondaryText(view.palette());
        const QImage image = reload->icon().pixmap(QSize(24, 24)).toImage();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() < 200)
                    continue;
                ++drawn;
                QVERIFY2(std::abs(pixel.red() - expected.red()) + std::abs(pixel.green() - expected.green())
                                 + std::abs(pixel.blue() - expected.blue())
                             <= 24,
                    qPrintable(pixel.name() + " beside " + expected.name()));
            }
        QVERIFY(drawn > 20);
    }

    // What a screen reader says for each control: its text, or a name where it shows only a symbol.
    void everyControlIsNamed()
    {
        // A control passes with visible text or an accessible name. On failure its tooltip is
        // printed to identify it.
        Window w;
        RecorderView view(*w.f.session, w.f.settings, w.keyNames, [](const QPalette& p) { return p.color(QPalette::Highlight); });
        const QList<QAbstractButton*> controls = view.findChildren<QAbstractButton*>();
        QVERIFY(!controls.isEmpty());
        for (const QAbstractButton* control : controls)
            QVERIFY2(!control->text().isEmpty() || !control->accessibleName().isEmpty(), qPrintable(control->toolTip()));
    }

    void theControlsActByState()
    {
        Window w;
        w.controller.install();
        // makePanel builds the panel directly. The unique_ptr deletes it when the test ends.
        QWidget* panel = w.controller.makePanel();
        std::unique_ptr<QWidget> owned(panel);
        panel->show();
        auto* view = panel->findChild<RecorderView*>();
        // Idle offers only Record.
        QCOMPARE(buttons(panel), QStringList{"Record"});
        // Alt and a letter reach every control, no two with one letter.
        QCOMPARE(test::withoutAccessKey(panel, {"Record", "Microphone"}), QStringList());
        QCOMPARE(test::sharedAccessKeys(panel), QStringList());
        // The key as the desktop's latest answer names it, also in a panel already open.
        QCOMPARE(button(panel, "Record")->toolTip(), QStringLiteral("Start from anywhere with harkwell --record"));
        // Once the desktop names the key, the tooltip of the panel that is already open changes
        // from the command line to the key's name.
        w.keyNames.set(QString(), QStringLiteral("Ctrl+Alt+Super+R"));
        QCOMPARE(button(panel, "Record")->toolTip(), QStringLiteral("Start from anywhere with Ctrl+Alt+Super+R"));

        panel->findChild<QCheckBox*>()->setChecked(false);  // only prepares the next Record
        QCOMPARE(w.f.session->state().kind, Kind::Idle);
        button(panel, "Record")->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.f.session->state().kind, Kind::Recording, 5000);
        QVERIFY(!w.f.session->options().includeMicrophone);
        // While recording, Record is replaced by the three controls. The shown text strips the
        // doubled '&' from "Stop && send".
        QCOMPARE(buttons(panel), (QStringList{"Pause", "Discard…", "Stop & send"}));
        QCOMPARE(test::withoutAccessKey(panel, {"Pause", "Discard…", "Stop & send", "Microphone"}), QStringList());
        QCOMPARE(test::sharedAccessKeys(panel), QStringList());
        QCOMPARE(RecorderView::stateTitle(w.f.session->state()), QStringLiteral("Recording"));
        // Microphone off: only one level bar.
        QCOMPARE(visibleMeters(panel), 1);

        // Turning the microphone on while recording applies it to the running recording.
        panel->findChild<QCheckBox*>()->setChecked(true);
        // The change reaches the running session through the event loop, hence QTRY. A second bar
        // then shows.
        QTRY_VERIFY_WITH_TIMEOUT(w.f.session->options().includeMicrophone, 5000);
        QCOMPARE(visibleMeters(panel), 2);

        button(panel, "Pause")->click();
        // Pause and Resume take effect at once, so plain QCOMPARE is enough.
        QCOMPARE(w.f.session->state().kind, Kind::Paused);
        QCOMPARE(buttons(panel), (QStringList{"Resume", "Discard…", "Stop & send"}));
        button(panel, "Resume")->click();
        QCOMPARE(w.f.session->state().kind, Kind::Recording);

        // One second of audio gives the recording something to send. Stopping, finishing and the
        // hand-over to the inbox get up to 20 s.
        w.f.play(1.0);
        button(panel, "Stop & send")->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.f.session->state().kind, Kind::Idle, 20000);
        QCOMPARE(buttons(panel), QStringList{"Record"});
        // The view found before Record is still there after the round trip.
        QVERIFY(view);
    }

    void discardAsksFirst_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("Discard") << true;
        QTest::newRow("Keep") << false;
    }
    void discardAsksFirst()
    {
        QFETCH(bool, confirm);
        Window w;
        std::unique_ptr<QWidget> panel(w.controller.makePanel());
        panel->show();
        w.f.start();
        // Passing audio=false moves only the clock: 65 s with no audio, which the alert's detail
        // reads back as 01:05.
        w.f.play(65.0, false);
        QString detail;
        QString message;
        QString defaultButton;
        // A sentinel value, so the test fails if the alert is never inspected.
        QStringList alertKeys{"not asked"};
        QString title;
        QWidget* over = nullptr;
        Qt::WindowModality modality = Qt::NonModal;
        // Answers the alert once it is up.
        QTimer answer;
        // Polling every 10 ms lets the test read and answer the alert while it is the active modal
        // widget.
        connect(&answer, &QTimer::timeout, this, [&] {
            auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!alert)
                return;
            // Stops first, so the alert is read and answered only once.
            answer.stop();
            detail = alert->informativeText();
            message = alert->text();
            // The default button's shown text, or empty when there is none.
            defaultButton = alert->defaultButton() ? shown(alert->defaultButton()->text()) : QString();
            alertKeys = test::withoutAccessKey(alert, {"Discard", "Keep"}) + test::sharedAccessKeys(alert);
            title = alert->windowTitle();
            over = alert->parentWidget();
            modality = alert->windowModality();
            for (QAbstractButton* b : alert->buttons())
                if (shown(b->text()) == (confirm ? "Discard" : "Keep"))
                    b->click();
        });
        answer.start(10);

        button(panel.get(), "Discard…")->click();

        // A filled detail means the timer saw the alert.
        QTRY_VERIFY_WITH_TIMEOUT(!detail.isEmpty(), 5000);
        QCOMPARE(message, QStringLiteral("Discard this recording?"));
        QCOMPARE(defaultButton, QStringLiteral("Keep"));
        QCOMPARE(alertKeys, QStringList());
        // It asks over the panel and holds only the panel: a search panel kept on top can neither
        // hide it nor be locked out by it.
        QCOMPARE(over, panel.get());
        QCOMPARE(modality, Qt::WindowModal);
        QCOMPARE(title, QStringLiteral("Discard Recording"));
        // 65 s becomes "01:05" through the same elapsed format tested in elapsedTexts.
        QCOMPARE(detail, QStringLiteral("The 01:05 recorded so far is deleted and not sent. This cannot be undone."));
        // Discard returns the session to Idle. Keep leaves it Recording.
        QTRY_COMPARE_WITH_TIMEOUT(w.f.session->state().kind, confirm ? Kind::Idle : Kind::Recording, 5000);
    }

    void theFrameIsKeptAcrossLaunches()
    {
        Window w;
        {
            std::unique_ptr<QWidget> panel(w.controller.makePanel());
            panel->show();
            panel->move(123, 77);
            QCoreApplication::processEvents();
            panel->close();  // the close button only hides it
        }
        // The frame is stored under this defaults key as "x y" only. No size is saved.
        const auto saved = Defaults::standard().stringValue("NSWindow Frame HarkwellRecorder");
        QVERIFY(saved);
        QCOMPARE(*saved, QStringLiteral("123 77"));  // the size follows what the panel shows
        std::unique_ptr<QWidget> again(w.controller.makePanel());
        // A new panel from the same controller opens at the saved position.
        QCOMPARE(again->pos(), QPoint(123, 77));
    }

    void returnPressesTheStatesButton()
    {
        Window w;
        std::unique_ptr<QWidget> panel(w.controller.makePanel());
        panel->show();
        auto* view = panel->findChild<RecorderView*>();
        // With the session idle, Return triggers Record.
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(w.f.session->state().kind, Kind::Recording, 5000);
        w.f.play(1.0);
        // Enter acts too. While recording it triggers the state's main button.
        QTest::keyClick(view, Qt::Key_Enter);  // "Stop & send", not "Pause"
        QTRY_COMPARE_WITH_TIMEOUT(w.f.session->state().kind, Kind::Idle, 20000);
    }

    void warningsShowInFullAndThePanelFollowsItsContent()
    {
        Window w;
        // Swaps the built-in microphone for a USB one with no input tone, so the capture is
        // silent.
        w.f.hal.removeDevice("mic");
        w.f.hal.addDevice({"mic2", "USB Microphone", {1}, {}, 48000, AudioTransport::kUsb});
        w.f.hal.setDefaultInput("mic2");  // digitally silent: the guard warns after 6 s
        std::unique_ptr<QWidget> panel(w.controller.makePanel());
        panel->show();
        w.f.start();
        w.f.play(1.0);
        // Height with no warning showing, used to compare against later.
        const int plain = panel->height();

        w.f.play(7.0);
        QVERIFY(!w.f.warningTexts().isEmpty());
        QLabel* warning = nullptr;
        for (QLabel* label : panel->findChildren<QLabel*>())
            if (label->text() == w.f.warningTexts().first())
                warning = label;
        QVERIFY(warning && warning->isVisibleTo(panel.get()));
        // At its width the warning text needs more than two line heights, and the label is given
        // at least that much height.
        QVERIFY(warning->heightForWidth(warning->width()) > 2 * warning->fontMetrics().height());  // three lines
        QVERIFY2(warning->height() >= warning->heightForWidth(warning->width()),
            qPrintable(QString("%1 < %2").arg(warning->height()).arg(warning->heightForWidth(warning->width()))));
        // The label's bottom edge lies inside the panel, so the panel grew to fit it.
        QVERIFY(warning->mapTo(panel.get(), QPoint(0, warning->height())).y() <= panel->height());
        QVERIFY(panel->height() > plain);

        // Readable on a light and on a dark panel.
        for (const auto& [window, text] :
            {std::pair{QColor(0xefefef), QColor(Qt::black)}, std::pair{QColor(0x2b2b2b), QColor(0xeeeeee)}}) {
            QPalette palette = panel->palette();
            palette.setColor(QPalette::Window, window);
            palette.setColor(QPalette::WindowText, text);
            panel->setPalette(palette);
            const QColor colour = warning->palette().color(QPalette::WindowText);
            QVERIFY2(Contrast::ratio(colour, window) >= Contrast::kText, qPrintable(colour.name() + " on " + window.name()));
        }

        // Back to its plain height once the warning is gone, and no size is kept for next time.
        w.f.session->discard();
        QTRY_COMPARE(w.f.session->state().kind, Kind::Idle);
        w.f.start();
        w.f.play(1.0);
        // A fresh recording with no warning brings back the plain height.
        QCOMPARE(panel->height(), plain);
        const auto saved = Defaults::standard().stringValue("NSWindow Frame HarkwellRecorder");
        // Any saved frame holds exactly two parts, the position, and no size.
        QVERIFY(!saved || saved->split(' ').size() == 2);
        w.f.session->discard();
    }

    // Automatic echo cancelling on an output that cannot tell its kind: on as for speakers, unless
    // the output is the microphone's own headset; the caption says which.
    void anUntoldOutputCountsAsSpeakers_data()
    {
        QTest::addColumn<QString>("outputName");
        QTest::addColumn<quint32>("transport");
        QTest::addColumn<bool>("headset");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("caption");
        // Each row: output name, transport, whether the microphone shares the output's card,
        // expected echo cancelling, and expected caption.
        QTest::newRow("a null sink") << "Null Output" << AudioTransport::kVirtual << false << true
                                     << "Echo cancellation on (output taken as speakers)";
        QTest::newRow("a USB card without routes")
            << "USB Audio" << AudioTransport::kUsb << false << true << "Echo cancellation on (output taken as speakers)";
        QTest::newRow("the microphone's USB headset")
            << "USB Audio" << AudioTransport::kUsb << true << false << "Headset: no echo";
    }
    void anUntoldOutputCountsAsSpeakers()
    {
        QFETCH(QString, outputName);
        QFETCH(quint32, transport);
        QFETCH(bool, headset);
        QFETCH(bool, active);
        QFETCH(QString, caption);
        Window w;
        SimulatedAudioHardware::Device output{"out", outputName, {}, {2}, 48000, transport};
        // The headset row gives the microphone the same modelUid as the output, "card-1". The
        // other rows give it "card-2".
        output.modelUid = "card-1";
        SimulatedAudioHardware::Device mic{"usb-mic", "USB Audio", {1}, {}, 48000, AudioTransport::kUsb};
        mic.modelUid = headset ? "card-1" : "card-2";
        mic.input = {{440, 0.2f}};
        w.f.hal.addDevice(output);
        w.f.hal.addDevice(mic);
        w.f.hal.setDefaultOutput("out");
        w.f.hal.setDefaultInput("usb-mic");
        RecorderView view(*w.f.session, w.f.settings, w.keyNames, [](const QPalette& p) { return p.color(QPalette::Highlight); });

        w.f.start();

        // In every row the output's kind stays Unknown. Echo cancelling is active unless the
        // microphone and output share a card.
        QCOMPARE(w.f.session->outputKind(), AudioOutputKind::Unknown);
        QCOMPARE(w.f.session->echoCancellationActive(), active);
        QCOMPARE(view.echoCaption(), std::optional<QString>(caption));
        // News, not a warning: in the quiet grey of the other captions, not in warning orange.
        const QList<QLabel*> labels = view.findChildren<QLabel*>();
        // Finds the label showing the caption. Its text colour must equal the secondary text
        // colour of its parent's palette.
        const auto shownCaption
            = std::find_if(labels.cbegin(), labels.cend(), [&](const QLabel* label) { return label->text() == caption; });
        QVERIFY(shownCaption != labels.cend());
        QCOMPARE((*shownCaption)->palette().color(QPalette::WindowText),
            Contrast::secondaryText((*shownCaption)->parentWidget()->palette()));
        // Discards so that no recording outlives the test.
        w.f.session->discard();
    }

    void theIdlePanelShowsNoTime()
    {
        Window w;
        RecorderView view(*w.f.session, w.f.settings, w.keyNames, [](const QPalette& p) { return p.color(QPalette::Highlight); });
        w.f.start();
        w.f.play(3.0);
        w.f.stopAndSend();
        QCOMPARE(w.f.session->state().kind, Kind::Idle);

        QStringList texts;
        for (const QLabel* label : view.findChildren<QLabel*>())
            texts.append(label->text());
        // After stop and send, the idle view shows the zero time, not the 3 s just recorded.
        QVERIFY(texts.contains(RecorderView::formatElapsed(0)));
        QVERIFY(!texts.contains(RecorderView::formatElapsed(3)));
    }

    // A start that fails says why in the panel, in words of this computer: the audio system's calls
    // and codes stay in the log.
    void aFailedStartSaysWhyInThePanel_data()
    {
        QTest::addColumn<int>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("logged");
        using Call = SimulatedAudioHardware::Call;
        QTest::newRow("no audio server") << int(Call::CreateTap) << int(HalError::kNotRunning)
                                         << "Could not start recording: No PipeWire audio server is running; start it "
                                            "and press Record again."
                                         << "(connecting to PipeWire) failed: 'stop'";
        QTest::newRow("a device gone") << int(Call::CreateAggregate) << int(HalError::kBadDevice)
                                       << "Could not start recording: PipeWire could not join the system audio and the "
                                          "microphone into one recording. An audio device it needs is not there any "
                                          "more; check the sound settings and press Record again."
                                       << "(AudioHardwareCreateAggregateDevice) failed: '!dev' (560227702)";
        QTest::newRow("streams that do not start")
            << int(Call::StartDevice) << int(HalError::kUnspecified)
            << "Could not start recording: PipeWire could not start the recorder's streams."
            << "(AudioDeviceStart) failed: 'what'";
    }
    void aFailedStartSaysWhyInThePanel()
    {
        // Call and status travel through the data table as ints and are cast back to their enums.
        QFETCH(int, call);
        QFETCH(int, status);
        QFETCH(QString, reason);
        QFETCH(QString, logged);
        Window w;
        std::unique_ptr<QWidget> panel(w.controller.makePanel());
        panel->show();
        // Makes the named simulated call fail with the given status. The start then ends in Failed
        // before returning.
        w.f.hal.failCall(SimulatedAudioHardware::Call(call), HalStatus(status));
        w.f.start();
        QCOMPARE(w.f.session->state().kind, Kind::Failed);

        QStringList shown;
        for (const QLabel* label : panel->findChildren<QLabel*>())
            if (label->isVisibleTo(panel.get()) && !label->text().isEmpty())
                shown.append(label->text());
        // Visible, non-empty labels must include the Failed title "Stopped" and the plain reason.
        QVERIFY2(shown.contains("Stopped") && shown.contains(reason), qPrintable(shown.join(" | ")));
        // Matches audio API names, or a quoted four-character code followed by " (" as in the log
        // lines, none of which may show in the panel.
        static const QRegularExpression audioSystemWords("Audio(Hardware|Device)|Core Audio|'.{4}' \\(");
        QVERIFY2(!shown.join('\n').contains(audioSystemWords), qPrintable(shown.join(" | ")));
        // The technical call name and status code appear in the log instead.
        QTRY_VERIFY2(logText().contains(logged), qPrintable(logText().right(800)));

        // The reason goes once the next start runs.
        w.f.start();
        QCOMPARE(w.f.session->state().kind, Kind::Recording);
        for (const QLabel* label : panel->findChildren<QLabel*>())
            QVERIFY(!label->isVisibleTo(panel.get()) || !label->text().contains(reason));
        w.f.session->discard();
    }

    // Whatever state the panel is in, what it says names nothing only a Mac has.
    void noStateSpeaksOfAMac()
    {
        Window w;
        std::unique_ptr<QWidget> panel(w.controller.makePanel());
        panel->show();
        QStringList caught;
        // Records each Mac-only word found in the panel's shown texts, tagged with the state it
        // was seen in.
        const auto look = [&](const QString& state) {
            QCoreApplication::processEvents();
            for (const QString& word : test::macWords(test::shownTexts(panel.get())))
                caught << state + ": " + word;
        };
        look("idle");
        w.f.start();
        w.f.play(1.0);
        look("recording");
        w.f.session->pause();
        look("paused");
        w.f.session->discard();
        QTRY_COMPARE(w.f.session->state().kind, Kind::Idle);
        // The Failed state is reached by failing aggregate creation on the next start.
        w.f.hal.failCall(SimulatedAudioHardware::Call::CreateAggregate, HalStatus(HalError::kBadDevice));
        w.f.start();
        QCOMPARE(w.f.session->state().kind, Kind::Failed);
        look("failed");
        QVERIFY2(caught.isEmpty(), qPrintable(caught.join(" | ")));
    }

    void sourceChoicesKeepTheSelection()
    {
        Window w;
        RecorderView view(*w.f.session, w.f.settings, w.keyNames, [](const QPalette& p) { return p.color(QPalette::Highlight); });
        // Zoom is the only app the fixture runs, so it is the only choice, labelled as playing.
        view.refreshApps();
        QCOMPARE(view.sourceChoices(), QList<RecordingSource>{RecordingSource::app("us.zoom.xos", "Zoom")});
        QCOMPARE(view.label(RecordingSource::app("us.zoom.xos", "Zoom")), QStringLiteral("Zoom (playing)"));
        QCOMPARE(view.label(RecordingSource::allAudio()), QStringLiteral("All audio"));

        // Choosing an app that is not running while idle starts nothing. The app is put first in
        // the choices under its plain name, and the combo box shows it.
        view.setSource(RecordingSource::app("com.example.gone", "Gone"));  // idle: nothing starts
        QCOMPARE(w.f.session->state().kind, Kind::Idle);
        QCOMPARE(view.sourceChoices(), (QList<RecordingSource>{RecordingSource::app("com.example.gone", "Gone"),
                                           RecordingSource::app("us.zoom.xos", "Zoom")}));
        QCOMPARE(view.label(RecordingSource::app("com.example.gone", "Gone")), QStringLiteral("Gone"));
        QCOMPARE(view.findChild<QComboBox*>()->currentText(), QStringLiteral("Gone"));
    }

    void levelBars_data()
    {
        QTest::addColumn<float>("peak");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<bool>("loud");
        // A peak of 0 gives -1, below the bar. 0.001 gives the bottom, 0, and 1.0 the top. isLoud
        // is false at 0.8997 and true at 0.926, so its threshold lies between those fractions.
        QTest::newRow("0") << 0.0f << -1.0 << false;
        QTest::newRow("0.001") << 0.001f << 0.0 << false;
        QTest::newRow("0.5") << 0.5f << 0.8997 << false;
        QTest::newRow("0.6") << 0.6f << 0.926 << true;
        QTest::newRow("1.0") << 1.0f << 1.0 << true;
    }
    void levelBars()
    {
        QFETCH(float, peak);
        QFETCH(double, fraction);
        QFETCH(bool, loud);
        // Fractions are compared within 0.001.
        QVERIFY(std::abs(LevelMeter::fraction(peak) - fraction) < 0.001);
        QCOMPARE(LevelMeter::isLoud(LevelMeter::fraction(peak)), loud);
    }

    void elapsedTexts_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // Under an hour the time reads mm:ss, from an hour on h:mm:ss. Negative times read 00:00,
        // and fractions are cut off, so 59.9 s reads 00:59.
        QTest::newRow("65 s") << 65.0 << "01:05";
        QTest::newRow("3725 s") << 3725.0 << "1:02:05";
        QTest::newRow("negative") << -3.0 << "00:00";
        QTest::newRow("59.9 s") << 59.9 << "00:59";
    }
    void elapsedTexts()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(RecorderView::formatElapsed(seconds), text);
    }

    void titlesByState_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::newRow("idle") << int(Kind::Idle) << "Not recording";
        QTest::newRow("starting") << int(Kind::Starting) << "Starting…";
        QTest::newRow("paused") << int(Kind::Paused) << "Paused";
        QTest::newRow("finishing") << int(Kind::Finishing) << "Finishing…";
        QTest::newRow("failed") << int(Kind::Failed) << "Stopped";
    }
    void titlesByState()
    {
        QFETCH(int, kind);
        QFETCH(QString, title);
        // The reason passed with the state ("why") does not enter the title.
        QCOMPARE(RecorderView::stateTitle({Kind(kind), "why"}), title);
    }
};

// QTEST_MAIN creates a QApplication, which the widget tests need.
QTEST_MAIN(TestRecorderWindow)
#include "tst_recorder_window.moc"
