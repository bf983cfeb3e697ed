/*
 * Shows and hides the floating recorder panel as the recording session's state changes, and starts
 * recordings from the quick-record key. install() routes every stateChanged, plus the state at
 * install time, to follow() through queued calls. follow() hides the panel on Idle and brings it
 * forward on a fresh Starting, if the setting allows. bringForward() makes the panel on first
 * need, tracks it through a QPointer and leaves its deletion to the destructor. The panel's
 * position is written to Defaults whenever it moves while visible or is hidden, and is read back
 * when the panel is made.
 */
#include "recording/RecorderWindowController.h"

#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "platform/activation/WindowForward.h"
#include "platform/defaults/Defaults.h"
#include "platform/threads/MainThread.h"
#include "recording/RecorderView.h"
#include "recording/RecordingSession.h"
#include "vault/HotkeyManager.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace harkwell {

namespace {

// Hides on close instead of going away, and reports where the user leaves it.
class RecorderPanel final : public QWidget {
public:
    explicit RecorderPanel(std::function<void()> moved) : m_moved(std::move(moved))
    {
        // A tool window that stays on top; not deleted on close, so closing only hides it and the
        // QPointer stays valid; showing it does not activate it.
        setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        setAttribute(Qt::WA_DeleteOnClose, false);
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        setWindowTitle(QString::fromLatin1(RecorderWindowController::kTitle));
    }

    void setMoved(std::function<void()> moved) { m_moved = std::move(moved); }

protected:
    // Only moves while visible are reported, so the move made by restoreFrame() before the first
    // show is not written back.
    void moveEvent(QMoveEvent* event) override
    {
        QWidget::moveEvent(event);
        if (isVisible())
            m_moved();
    }
    void hideEvent(QHideEvent* event) override
    {
        // Reported before the base handler, so closing the panel also saves its last position.
        m_moved();
        QWidget::hideEvent(event);
    }

private:
    std::function<void()> m_moved;
};

QColor defaultAccent(const QPalette& palette) { return palette.color(QPalette::Highlight); }

// Idle and any other kind count as free, so only these four block a new start.
bool isBusy(const RecordingState& state)
{
    using Kind = RecordingState::Kind;
    return state.kind == Kind::Starting || state.kind == Kind::Recording || state.kind == Kind::Paused
           || state.kind == Kind::Finishing;
}

}  // namespace

RecorderWindowController::RecorderWindowController(
    RecordingSession& session, Settings& settings, HotkeyNames& keyNames, QObject* parent)
    : QObject(parent), m_session(session), m_settings(settings), m_keyNames(keyNames), m_accent(defaultAccent)
{
}

// The panel has no parent, so the controller deletes it; if it is already gone, data() is null and
// the delete does nothing.
RecorderWindowController::~RecorderWindowController() { delete m_panel.data(); }

void RecorderWindowController::install()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_installed)
        return;
    m_installed = true;
    // Delivered on a later turn of the loop, never inside the change itself.
    connect(&m_session, &RecordingSession::stateChanged, this, &RecorderWindowController::follow, Qt::QueuedConnection);
    // Queued, so the first follow() runs after install() returns, with the state as it stands
    // then.
    QMetaObject::invokeMethod(
        this, [this] { follow(m_session.state()); }, Qt::QueuedConnection);
}

void RecorderWindowController::follow(const RecordingState& state)
{
    if (state.kind == RecordingState::Kind::Idle) {
        if (m_panel)
            m_panel->hide();
    } else if (state.kind == RecordingState::Kind::Starting && !isBusy(m_lastState)) {
        if (m_settings.settings().recordingShowWindow.value_or(true))
            bringForward();
    }
    m_lastState = state;
}

void RecorderWindowController::applyQuickKey(HotkeyManager& hotkeys)
{
    // Once however often the setting is applied; after the press has been handled, like a menu command.
    connect(&hotkeys, &HotkeyManager::recordKeyPressed, this, &RecorderWindowController::quickRecord,
        Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    // An absent setting leaves the key registered.
    hotkeys.setRecordHotkey(m_settings.settings().recordingQuickKey.value_or(true));
}

void RecorderWindowController::quickRecord()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // A press during a recording shows the panel instead of starting a second one.
    if (isBusy(m_session.state())) {
        bringForward();
        return;
    }
    HarkwellLog::log(QStringLiteral("[harkwell] recorder: start from the quick-record key"));
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Settings are read when the queued call runs; absent values mean all audio with the
            // microphone.
            const AppSettings settings = m_settings.settings();
            const RecordingOptions options{settings.recordingSource.value_or(RecordingSource::allAudio()),
                settings.recordingIncludeMicrophone.value_or(true), settings.recordingMicrophoneUid};
            m_session.start(options);
        },
        Qt::QueuedConnection);
}

QWidget* RecorderWindowController::makePanel()
{
    // The callback needs the panel's own pointer, so a no-op is passed first and replaced on the
    // next line.
    auto* panel = new RecorderPanel([this] {});
    panel->setMoved([this, panel] { saveFrame(*panel); });
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new RecorderView(m_session, m_settings, m_keyNames, m_accent, panel));
    // A starting size; the restored frame supplies only the position.
    panel->resize(300, 150);
    restoreFrame(*panel);
    return panel;
}

void RecorderWindowController::bringForward()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_panel)
        m_panel = makePanel();
    WindowForward::bringForward(*m_panel);
}

void RecorderWindowController::saveFrame(const QWidget& panel)
{
    // Where the window stands; its size always follows what it shows, so keeping it would only let
    // a past warning's height come back.
    Defaults::standard().setValue(QString::fromLatin1(kFrameKey), QStringLiteral("%1 %2").arg(panel.x()).arg(panel.y()));
}

void RecorderWindowController::restoreFrame(QWidget& panel)
{
    const auto saved = Defaults::standard().stringValue(QString::fromLatin1(kFrameKey));
    if (saved) {
        const QStringList parts = saved->split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Older saves add the size after the position; only the position is taken.
        bool ok = parts.size() == 2 || parts.size() == 4;
        QList<int> numbers;
        for (const QString& part : parts) {
            numbers.append(part.toInt(&ok));
            if (!ok)
                break;
        }
        // Needs two numbers parsed before any failure, so "120 80" moves to (120, 80) and "abc"
        // falls through to the default.
        if (ok && numbers.size() >= 2) {
            panel.move(numbers[0], numbers[1]);
            return;
        }
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        // Top-right of the primary screen's free area: with a width of 1920 from 0, right() is
        // 1919, so x is 1600 and y is 20 below the top.
        panel.move(visible.right() + 1 - 320, visible.top() + 20);
    }
}

}  // namespace harkwell
