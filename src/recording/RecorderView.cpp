/*
 * The recorder panel: a header with state dot, title and clock, a source picker, a microphone
 * toggle, two level meters, caption lines and the action buttons. The view keeps its own source
 * and microphone choice, seeded from settings, and uses it to start a recording. While a session
 * is active, a changed choice is pushed through change(), and syncFromSession pulls the session's
 * options back. Session and hotkey signals drive refresh(), which redraws everything that depends
 * on state and then resizes the window to fit. Meter levels and clock ticks bypass refresh and
 * update their widgets directly.
 */
#include "recording/RecorderView.h"

#include "foundation/Contrast.h"
#include "foundation/HotkeyNames.h"
#include "foundation/Settings.h"
#include "foundation/Symbols.h"
#include "recording/LevelMeter.h"
#include "recording/RecorderUI.h"
#include "recording/RecordingSession.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace harkwell {

namespace {

// The same orange as the meter's loud fill; tint adjusts it to be readable on the panel's
// background.
const QColor kOrange(255, 149, 0);

// Plain text, so warning text from the session is never read as markup; word wrap lets a long
// warning grow the window through fitWindow.
QLabel* captionLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Orange for warnings, quiet grey otherwise; either made dark or light enough to read on the panel.
void tint(QLabel* label, bool warning)
{
    // Starts from the parent's palette, not the label's, so the background is the panel's and an
    // earlier tint does not carry over.
    QPalette palette = label->parentWidget()->palette();
    const QColor background = palette.color(QPalette::Window);
    palette.setColor(QPalette::WindowText, warning ? Contrast::readable(kOrange, background) : Contrast::secondaryText(palette));
    label->setPalette(palette);
}

}  // namespace

RecorderView::RecorderView(RecordingSession& session, Settings& settings, HotkeyNames& keyNames,
    std::function<QColor(const QPalette&)> accent, QWidget* parent)
    : QWidget(parent), m_session(session), m_settings(settings), m_keyNames(keyNames)
{
    // Defaults when never set: all audio, with the microphone on.
    const AppSettings values = settings.settings();
    m_source = values.recordingSource.value_or(RecordingSource::allAudio());
    m_microphone = values.recordingIncludeMicrophone.value_or(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    column->addLayout(makeHeader());
    column->addLayout(makeSourceRow());
    m_microphoneToggle = new QCheckBox(QStringLiteral("&Microphone"), this);
    column->addWidget(m_microphoneToggle);
    m_echoCaption = captionLabel(this);
    column->addWidget(m_echoCaption);
    m_you = new LevelMeter(QStringLiteral("You"), accent, this);
    m_others = new LevelMeter(QStringLiteral("Others"), accent, this);
    column->addWidget(m_you);
    column->addWidget(m_others);
    m_warning = captionLabel(this);
    column->addWidget(m_warning);
    column->addLayout(makeButtons());
    // Only the width is fixed; fitWindow adjusts the window's height.
    setFixedWidth(300);

    connectControls();
    connectSession();
    // This first refresh fills the picker before any app list is loaded (see refresh).
    refresh();
}

QHBoxLayout* RecorderView::makeHeader()
{
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // Styled in refresh; a 5px radius on a 10px square makes it a round dot.
    m_dot = new QLabel(this);
    m_dot->setFixedSize(10, 10);
    m_title = new QLabel(this);
    QFont headline = m_title->font();
    headline.setBold(true);
    m_title->setFont(headline);
    m_elapsed = new QLabel(this);
    QFont clockFont = m_elapsed->font();
    clockFont.setPointSizeF(clockFont.pointSizeF() * 1.4);
    // Monospace keeps every digit the same width, so the clock does not shift as it ticks.
    clockFont.setStyleHint(QFont::Monospace);
    clockFont.setFamily(QStringLiteral("monospace"));
    m_elapsed->setFont(clockFont);
    header->addWidget(m_dot);
    header->addWidget(m_title);
    header->addStretch();
    header->addWidget(m_elapsed);
    return header;
}

QHBoxLayout* RecorderView::makeSourceRow()
{
    auto* sourceRow = new QHBoxLayout;
    m_sourcePicker = new QComboBox(this);
    m_sourcePicker->setAccessibleName(QStringLiteral("Source"));
    // Qt on Linux names a drop-down by the choice it shows; a screen reader says the label it is
    // the buddy of first, so the picker is heard as "Source" and not only as "All audio".
    auto* sourceLabel = new QLabel(QStringLiteral("Source:"), this);
    sourceLabel->setBuddy(m_sourcePicker);
    sourceRow->addWidget(sourceLabel);
    m_refreshButton = new QToolButton(this);
    m_refreshButton->setAutoRaise(true);
    m_refreshButton->setToolTip(QStringLiteral("Refresh the list of apps playing audio"));
    m_refreshButton->setAccessibleName(QStringLiteral("Refresh apps"));
    sourceRow->addWidget(m_sourcePicker, 1);
    sourceRow->addWidget(m_refreshButton);
    return sourceRow;
}

QHBoxLayout* RecorderView::makeButtons()
{
    auto* buttons = new QHBoxLayout;
    // Its text, tooltip and visibility are set per state by refreshFirstButton.
    m_first = new QPushButton(this);
    // A single "&" marks the access key; a doubled one shows.
    m_discard = new QPushButton(QStringLiteral("&Discard…"), this);
    m_stop = new QPushButton(QStringLiteral("&Stop && send"), this);
    buttons->addWidget(m_first);
    buttons->addStretch();
    buttons->addWidget(m_discard);
    buttons->addWidget(m_stop);
    return buttons;
}

void RecorderView::connectControls()
{
    // activated fires only on user choices. Index 0 is All audio, then sourceChoices in the same
    // order fillSourcePicker used; an out-of-range index is ignored.
    connect(m_sourcePicker, &QComboBox::activated, this, [this](int index) {
        const QList<RecordingSource> choices = QList<RecordingSource>{RecordingSource::allAudio()} + sourceChoices();
        if (index >= 0 && index < choices.size())
            setSource(choices[index]);
    });
    connect(m_refreshButton, &QToolButton::clicked, this, &RecorderView::refreshApps);
    connect(m_microphoneToggle, &QCheckBox::toggled, this, &RecorderView::setMicrophone);
    connect(m_first, &QPushButton::clicked, this, [this] {
        // One button, three jobs: pause while recording, resume while paused, otherwise record. It
        // is hidden while starting or finishing.
        switch (m_session.state().kind) {
        case RecordingState::Kind::Recording:
            m_session.pause();
            break;
        case RecordingState::Kind::Paused:
            m_session.resume();
            break;
        default:
            record();
        }
    });
    connect(m_discard, &QPushButton::clicked, this, &RecorderView::confirmDiscard);
    connect(m_stop, &QPushButton::clicked, this, [this] { m_session.stopAndSend(); });
}

void RecorderView::connectSession()
{
    // changed and new hotkey names redraw the panel; stateChanged pulls the session's options into
    // the view.
    connect(&m_session, &RecordingSession::changed, this, &RecorderView::refresh);
    connect(&m_keyNames, &HotkeyNames::changed, this, &RecorderView::refresh);
    connect(&m_session, &RecordingSession::stateChanged, this, &RecorderView::syncFromSession);
    // Levels go straight to the meters without a full refresh.
    connect(&m_session.meters(), &RecordingMeters::levelsChanged, this, [this](const RecordingLevels& levels) {
        m_you->setPeak(levels.micPeak);
        m_others->setPeak(levels.systemPeak);
    });
    connect(&m_session.elapsedClock(), &RecordingClock::elapsedChanged, this,
        [this](double seconds) { m_elapsed->setText(formatElapsed(seconds)); });
}

QString RecorderView::stateTitle(const RecordingState& state)
{
    switch (state.kind) {
    case RecordingState::Kind::Idle:
        return QStringLiteral("Not recording");
    case RecordingState::Kind::Starting:
        return QStringLiteral("Starting…");
    case RecordingState::Kind::Recording:
        return QStringLiteral("Recording");
    case RecordingState::Kind::Paused:
        return QStringLiteral("Paused");
    case RecordingState::Kind::Finishing:
        return QStringLiteral("Finishing…");
    case RecordingState::Kind::Failed:
        break;
    }
    // Failed, and any value outside the enumerators, reads "Stopped".
    return QStringLiteral("Stopped");
}

QString RecorderView::formatElapsed(double seconds)
{
    // NaN, infinities and negatives show as zero.
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    // Capped at half of qint64's maximum, so the truncation below cannot overflow.
    seconds = std::min(seconds, double(std::numeric_limits<qint64>::max() / 2));
    const qint64 s = qint64(std::trunc(seconds));
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg((s % 3600) / 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    // Minutes are padded to two digits and hours are not: 75.9 s gives "01:15", 3725 s gives
    // "1:02:05".
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// One app source per listed app, in m_apps order. A chosen app that is no longer listed goes
// first, so the picker can still show it. All audio is not included; callers put it at index 0.
QList<RecordingSource> RecorderView::sourceChoices() const
{
    QList<RecordingSource> choices;
    for (const AudioApp& app : m_apps)
        choices.append(RecordingSource::app(app.bundleId, app.name));
    if (m_source.isApp() && !choices.contains(m_source))
        choices.prepend(m_source);
    return choices;
}

QString RecorderView::label(const RecordingSource& source) const
{
    if (!source.isApp())
        return QStringLiteral("All audio");
    // Matched by bundle identifier alone; the name shown is the source's own.
    for (const AudioApp& app : m_apps)
        if (app.bundleId == source.bundleId)
            return app.isPlaying ? source.name + QStringLiteral(" (playing)") : source.name;
    return source.name;
}

std::optional<QString> RecorderView::echoCaption() const
{
    // No caption unless an active session includes the microphone.
    if (!m_session.isActive() || !m_session.options().includeMicrophone)
        return std::nullopt;
    // An output that cannot tell its kind is taken as speakers unless it is the microphone's
    // headset; the caption says which way that went.
    const bool untold = m_session.outputKind() == AudioOutputKind::Unknown;
    if (m_session.echoCancellationActive()) {
        if (isSpeakers(m_session.outputKind()))
            return QStringLiteral("Echo cancellation on (speakers)");
        if (untold && !m_session.outputIsHeadset())
            return QStringLiteral("Echo cancellation on (output taken as speakers)");
        return QStringLiteral("Echo cancellation on");
    }
    if (m_session.outputKind() == AudioOutputKind::Headphones)
        return QStringLiteral("Headphones: no echo");
    if (untold && m_session.outputIsHeadset())
        return QStringLiteral("Headset: no echo");
    const QList<RecordingWarning>& warnings = m_session.warnings();
    // A SpeakerEcho warning at index 0 is already the warning line (see warningLine), so it is not
    // repeated here.
    for (qsizetype i = 0; i < warnings.size(); ++i)
        if (warnings[i].kind == RecordingWarning::Kind::SpeakerEcho)
            return i == 0 ? std::nullopt : std::optional(warnings[i].text);
    return std::nullopt;
}

std::optional<QString> RecorderView::warningLine() const
{
    // The session's single warning, replaced by the first of its list when the list has any.
    std::optional<QString> warning = m_session.warning();
    if (!m_session.warnings().isEmpty())
        warning = m_session.warnings().first().text;
    // A start that failed says why where the user pressed Record, not only in the menu.
    const RecordingState& state = m_session.state();
    // A failure message equal to the warning is shown once; otherwise both show, e.g. "Mic
    // denied\nX".
    if (state.kind != RecordingState::Kind::Failed || state.message.isEmpty() || warning == state.message)
        return warning;
    return warning ? state.message + QLatin1Char('\n') + *warning : state.message;
}

void RecorderView::setSource(const RecordingSource& source)
{
    // Choosing the current source again does nothing, so change is not called.
    if (source == m_source)
        return;
    m_source = source;
    // Refilled, so a source no longer listed is prepended and selected.
    fillSourcePicker();
    applyChange();
}

void RecorderView::setMicrophone(bool on)
{
    if (on == m_microphone)
        return;
    m_microphone = on;
    // Refreshed first, so the captions follow the view's choice before the session changes.
    refresh();
    applyChange();
}

void RecorderView::refreshApps()
{
    // A snapshot taken on the refresh button and on show. m_appsLoaded stops refresh from
    // refilling the picker itself.
    m_apps = m_session.audioApps();
    m_appsLoaded = true;
    fillSourcePicker();
}

void RecorderView::showEvent(QShowEvent* event)
{
    // Each time it is shown: a fresh app list, the running session's options, and a height that
    // fits.
    QWidget::showEvent(event);
    refreshApps();
    syncFromSession();
    fitWindow();
}

void RecorderView::syncFromSession()
{
    // While idle, the view keeps its own choice for the next Record.
    if (!m_session.isActive())
        return;
    if (m_source != m_session.options().source) {
        m_source = m_session.options().source;
        fillSourcePicker();
    }
    if (m_microphone != m_session.options().includeMicrophone) {
        m_microphone = m_session.options().includeMicrophone;
        refresh();
    }
}

void RecorderView::applyChange()
{
    if (!m_session.isActive())
        return;
    // The session's microphone identifier is kept, so only source and microphone can differ.
    const RecordingOptions wanted{m_source, m_microphone, m_session.options().microphoneUid};
    if (wanted == m_session.options())
        return;
    // QPointer lets the view be destroyed while the change is pending. Afterwards the view
    // re-reads the session's options, so a change the session did not take shows as it stands.
    [](RecorderView* view, RecordingOptions options) -> QCoro::Task<> {
        const QPointer<RecorderView> guard(view);
        auto changing = view->m_session.change(options);
        co_await changing;
        if (guard)
            guard->syncFromSession();
    }(this, wanted);
}

void RecorderView::record()
{
    // Unlike applyChange, the microphone identifier is read from settings at the moment of
    // starting.
    const RecordingOptions options{m_source, m_microphone, m_settings.settings().recordingMicrophoneUid};
    m_session.start(options);
}

void RecorderView::confirmDiscard()
{
    // E.g. "The 02:05 recorded so far is deleted and not sent. This cannot be undone."
    const QString detail = QStringLiteral("The ") + formatElapsed(m_session.elapsedClock().elapsed())
                           + QStringLiteral(" recorded so far is deleted and not sent. This cannot be undone.");
    // A session gone by the time the user confirms is left alone.
    const QPointer<RecordingSession> session(&m_session);
    // The panel's top-level window, so the alert blocks that window alone and is dropped if it
    // closes first.
    RecorderUI::confirmDiscard(window(), QStringLiteral("Discard this recording?"), detail, [session] {
        if (session)
            session->discard();
    });
}

void RecorderView::fillSourcePicker()
{
    // Rebuilding emits no signals from the picker.
    const QSignalBlocker blocking(m_sourcePicker);
    m_sourcePicker->clear();
    m_sourcePicker->addItem(label(RecordingSource::allAudio()));
    const QList<RecordingSource> choices = sourceChoices();
    // All audio sits at 0, so choices[i] sits at i + 1; with no match, All audio stays selected.
    int current = 0;
    for (qsizetype i = 0; i < choices.size(); ++i) {
        m_sourcePicker->addItem(label(choices[i]));
        if (choices[i] == m_source)
            current = int(i) + 1;
    }
    m_sourcePicker->setCurrentIndex(current);
}

void RecorderView::refresh()
{
    const RecordingState& state = m_session.state();
    // While starting or finishing, the source and microphone controls are disabled.
    const bool busy = state.kind == RecordingState::Kind::Starting || state.kind == RecordingState::Kind::Finishing;
    const bool active = m_session.isActive();

    // Red only while recording; paused, failed and the rest show grey.
    m_dot->setStyleSheet(state.kind == RecordingState::Kind::Recording
                             ? QStringLiteral("background: rgb(255, 59, 48); border-radius: 5px;")
                             : QStringLiteral("background: gray; border-radius: 5px;"));
    m_title->setText(stateTitle(state));
    // Drawn like the app's other symbols, in the quiet text colour of this palette.
    m_refreshButton->setIcon(Symbols::icon(Symbols::Kind::Reload, Contrast::secondaryText(palette())));
    // Idle, the clock still holds the last take's time; the panel waits for the next one.
    m_elapsed->setText(formatElapsed(state.kind == RecordingState::Kind::Idle ? 0 : m_session.elapsedClock().elapsed()));
    m_sourcePicker->setEnabled(!busy);
    // Until an app list is loaded, the picker is filled once, holding All audio plus the current
    // app source if there is one; a nonzero count stops a refill.
    if (!m_appsLoaded && m_sourcePicker->count() == 0)
        fillSourcePicker();
    {
        // Blocked, so setting the box from m_microphone does not call setMicrophone back.
        const QSignalBlocker blocking(m_microphoneToggle);
        m_microphoneToggle->setChecked(m_microphone);
    }
    m_microphoneToggle->setEnabled(!busy);

    refreshCaptions(active);
    refreshFirstButton(state);
    // Discard and Stop & send exist only while a session is active.
    m_discard->setVisible(active);
    m_stop->setVisible(active);
    fitWindow();
}

void RecorderView::refreshCaptions(bool active)
{
    const auto caption = echoCaption();
    m_echoCaption->setVisible(caption.has_value());
    m_echoCaption->setText(caption.value_or(QString()));
    if (caption) {
        // Only the speaker-echo warning is orange; "no echo" on headphones or a headset is news.
        const QList<RecordingWarning>& warnings = m_session.warnings();
        // Orange only when the caption is the SpeakerEcho warning's own text.
        tint(m_echoCaption, std::any_of(warnings.cbegin(), warnings.cend(), [&](const RecordingWarning& w) {
            return w.kind == RecordingWarning::Kind::SpeakerEcho && w.text == *caption;
        }));
    }
    // The warning line is always orange.
    tint(m_warning, true);
    // The "You" meter shows only when the microphone is recorded; "Others" shows whenever the
    // session is active.
    m_you->setVisible(active && m_session.options().includeMicrophone);
    m_others->setVisible(active);
    const auto warning = warningLine();
    m_warning->setVisible(warning.has_value());
    m_warning->setText(warning.value_or(QString()));
}

void RecorderView::refreshFirstButton(const RecordingState& state)
{
    switch (state.kind) {
    case RecordingState::Kind::Idle:
    case RecordingState::Kind::Failed: {
        m_first->setVisible(true);
        m_first->setText(QStringLiteral("&Record"));
        // The quick key counts as on when never set; the tooltip then names its current key.
        const bool quickKey = m_settings.settings().recordingQuickKey.value_or(true);
        m_first->setToolTip(quickKey ? QStringLiteral("Start from anywhere with %1").arg(m_keyNames.record()) : QString());
        break;
    }
    case RecordingState::Kind::Recording:
        m_first->setVisible(true);
        m_first->setText(QStringLiteral("&Pause"));
        m_first->setToolTip(QString());
        break;
    case RecordingState::Kind::Paused:
        m_first->setVisible(true);
        m_first->setText(QStringLiteral("&Resume"));
        m_first->setToolTip(QString());
        break;
    case RecordingState::Kind::Starting:
    case RecordingState::Kind::Finishing:
        // Hidden while the session is busy; defaultButton gives Return no target then either.
        m_first->setVisible(false);
        break;
    }
}

// Return's target: Record while idle or failed, Stop & send while recording or paused, none while
// starting or finishing.
QPushButton* RecorderView::defaultButton() const
{
    switch (m_session.state().kind) {
    case RecordingState::Kind::Idle:
    case RecordingState::Kind::Failed:
        return m_first;
    case RecordingState::Kind::Recording:
    case RecordingState::Kind::Paused:
        return m_stop;
    case RecordingState::Kind::Starting:
    case RecordingState::Kind::Finishing:
        break;
    }
    return nullptr;
}

void RecorderView::keyPressEvent(QKeyEvent* event)
{
    // Only bare Return or Enter; with any modifier the key goes to QWidget.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        // A hidden or disabled target is not clicked, and the key passes on.
        if (QPushButton* button = defaultButton(); button && button->isVisible() && button->isEnabled()) {
            button->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void RecorderView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A palette change, such as a theme switch, recomputes the refresh icon's colour and the
    // caption tints.
    if (event->type() == QEvent::PaletteChange && !m_tinting) {
        m_tinting = true;  // tinting sets the captions' palettes, which would call here again
        refresh();
        m_tinting = false;
    }
}

void RecorderView::fitWindow()
{
    // The window takes the height its content needs now, so a long warning shows in full and the
    // window shrinks again once it is gone; the width stays the panel's.
    QWidget* window = this->window();
    // Nothing to fit when the view is its own window or has no layout.
    if (window == this || !layout())
        return;
    // Activated first, so the size hints reflect the current captions before measuring.
    layout()->activate();
    if (QLayout* outer = window->layout())
        outer->activate();
    // Height for the current width when the layout supports it, because wrapped labels need more
    // lines at a narrow width.
    const int height = window->layout() && window->layout()->hasHeightForWidth()
                           ? window->layout()->totalHeightForWidth(window->width())
                           : window->sizeHint().height();
    // A zero or unchanged height leaves the window as it is.
    if (height > 0 && height != window->height())
        window->resize(window->width(), height);
}

}  // namespace harkwell
