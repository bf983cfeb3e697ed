/*
 * Builds the Recording tab from four FormSections and binds each control to a field of the
 * SettingsEditingCopy, writing it only on the user's own actions. The source and microphone
 * pickers are rebuilt from app and input-device lists supplied by the SettingsAppHooks. These
 * lists are read again each time the tab is shown or Re-check is pressed; until then the pickers
 * hold only their fixed first entries and the saved choice. The microphone status row and the
 * Allow button follow RecordingPermissions, and the Allow coroutine updates them when the request
 * completes, if the tab still exists.
 */
#include "settings/RecordingTab.h"

#include "foundation/HotkeyNames.h"
#include "settings/FormSection.h"
#include "settings/NumberField.h"
#include "settings/SettingsEditingCopy.h"
#include "settings/SettingsServices.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

namespace {

QString echoText(EchoCancellationMode mode)
{
    switch (mode) {
    case EchoCancellationMode::Automatic:
        return QStringLiteral("Automatic (when the sound comes out of speakers)");
    case EchoCancellationMode::On:
        return QStringLiteral("On");
    case EchoCancellationMode::Off:
        return QStringLiteral("Off");
    }
    // Reached only for a value outside the three enumerators, which gives an empty item text.
    return {};
}

QLabel* secondary(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    FormSection::setTone(label, FormSection::Tone::Secondary);
    return label;
}

// Makes a checkbox that starts from `field` and writes back to it, so `field` must outlive the
// box; the connection is scoped to the box itself. Slots that callers connect to toggled later are
// called after this one, so they see the stored value.
QCheckBox* toggle(const QString& label, bool& field, const QString& name, QWidget* parent)
{
    auto* box = new QCheckBox(label, parent);
    box->setObjectName(name);
    box->setChecked(field);
    QObject::connect(box, &QCheckBox::toggled, box, [&field](bool on) { field = on; });
    return box;
}

}  // namespace

QList<RecordingSource> RecordingTab::sourceChoices(const QList<AudioApp>& apps, const RecordingSource& current)
{
    // All audio always comes first, then one entry per app in the order given.
    QList<RecordingSource> choices{RecordingSource::allAudio()};
    for (const AudioApp& app : apps)
        choices.append(RecordingSource::app(app.bundleId, app.name));
    // Keeps the saved source selectable: a source missing from `apps` is appended last, so the
    // picker can still show it.
    if (!choices.contains(current))
        choices.append(current);
    return choices;
}

QList<AudioInputDevice> RecordingTab::inputChoices(
    const QList<AudioInputDevice>& inputs, const std::optional<QString>& currentUid)
{
    QList<AudioInputDevice> choices = inputs;
    // With no saved UID the list is unchanged; rebuildPickers adds the System default entry
    // itself.
    if (!currentUid)
        return choices;
    if (std::any_of(inputs.begin(), inputs.end(), [&](const AudioInputDevice& d) { return d.uid == *currentUid; }))
        return choices;
    // A saved UID "usb-mic" missing from `inputs` is appended with the name "usb-mic (not
    // connected)", so the picker can still select it.
    choices.append(AudioInputDevice{*currentUid, *currentUid + QStringLiteral(" (not connected)"), false});
    return choices;
}

QString RecordingTab::statusText(RecordingPermissions::MicrophoneStatus status)
{
    switch (status) {
    case RecordingPermissions::MicrophoneStatus::Authorized:
        return QStringLiteral("Allowed");
    case RecordingPermissions::MicrophoneStatus::Denied:
        return QStringLiteral("Not allowed");
    case RecordingPermissions::MicrophoneStatus::NotDetermined:
        return QStringLiteral("Not asked yet");
    }
    return {};
}

RecordingTab::RecordingTab(SettingsEditingCopy& copy, const SettingsAppHooks& app, MicrophoneAccess& microphoneAccess,
    HotkeyNames& keyNames, QWidget* parent)
    : QWidget(parent), m_copy(copy), m_app(app), m_microphoneAccess(microphoneAccess), m_keyNames(keyNames),
      m_microphoneStatus(RecordingPermissions::microphoneStatus(microphoneAccess))
{
    // The sections must exist before the three calls below, which use the pickers, labels and rows
    // those sections create.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeRecordingSection());
    layout->addWidget(makeEchoSection());
    layout->addWidget(makeConsentSection());
    layout->addWidget(makePermissionsSection());
    layout->addStretch(1);

    // m_apps and m_inputs are still empty here. The source picker therefore offers only All audio
    // plus the saved source, and the microphone picker only System default plus the saved device,
    // until showEvent reads the real lists.
    rebuildPickers();
    showMicrophoneStatus();
    updateEnabled();
}

FormSection* RecordingTab::makeRecordingSection()
{
    auto* recording = new FormSection(QStringLiteral("Recording"), this);
    m_source = new QComboBox(recording);
    m_source->setObjectName(QStringLiteral("recordingSource"));
    // activated fires only on the user's choice, so the clearing and re-selecting in
    // rebuildPickers never writes into the copy.
    connect(m_source, &QComboBox::activated, this,
        [this](int index) { m_copy.recordingSource = m_source->itemData(index).value<RecordingSource>(); });
    recording->addRow(QStringLiteral("Default source:"), m_source);
    auto* includeMicrophone = toggle(QStringLiteral("Include microphone"), m_copy.recordingIncludeMicrophone,
        QStringLiteral("recordingIncludeMicrophone"), recording);
    // Connected after the slot that toggle makes, so updateEnabled reads the new value.
    connect(includeMicrophone, &QCheckBox::toggled, this, &RecordingTab::updateEnabled);
    recording->addRow(includeMicrophone);
    m_microphone = new QComboBox(recording);
    m_microphone->setObjectName(QStringLiteral("recordingMicrophoneUID"));
    connect(m_microphone, &QComboBox::activated, this, [this](int index) {
        // The System default entry carries a null QVariant, which is stored as no UID.
        const QVariant uid = m_microphone->itemData(index);
        m_copy.recordingMicrophoneUid = uid.isNull() ? std::nullopt : std::optional<QString>(uid.toString());
    });
    recording->addRow(QStringLiteral("Microphone:"), m_microphone);
    auto* autoStop = new NumberField(NumberField::Kind::Integer, 50, recording);
    autoStop->setObjectName(QStringLiteral("recordingAutoStopMinutes"));
    autoStop->setValue(m_copy.recordingAutoStopMinutes);
    // Zero is allowed, since it is the off value; the top is unbounded.
    autoStop->setRange(0);
    connect(autoStop, &NumberField::valueEdited, this,
        [this](double value) { m_copy.recordingAutoStopMinutes = static_cast<int>(value); });
    recording->addRow(QStringLiteral("Auto-stop:"),
        FormSection::row({secondary(QStringLiteral("after"), recording), autoStop,
                             secondary(QStringLiteral("minutes of silence (0 = off)"), recording), nullptr},
            recording),
        autoStop);
    recording->addRow(autoStop->reasonLine());
    recording->setFooter(QStringLiteral(
        "Record in the menu records what this computer plays and, with the microphone on, what you say. On Stop & send the "
        "recording goes to <vault>/_inbox like a file from a watched folder and is uploaded to Mirelon as a meeting. The left "
        "channel "
        "is your microphone, the right channel the others, so Mirelon can tell the two sides apart; with the "
        "microphone off, the system audio is recorded in stereo. The recorder window picks another source for "
        "one recording."));
    return recording;
}

FormSection* RecordingTab::makeEchoSection()
{
    auto* echo = new FormSection(QString(), this);
    m_echo = new QComboBox(echo);
    m_echo->setObjectName(QStringLiteral("recordingEchoCancellation"));
    // Each item carries its mode as an int, which the activated slot casts back.
    for (EchoCancellationMode mode : allEchoCancellationModes())
        m_echo->addItem(echoText(mode), static_cast<int>(mode));
    m_echo->setCurrentIndex(m_echo->findData(static_cast<int>(m_copy.recordingEchoCancellation)));
    connect(m_echo, &QComboBox::activated, this, [this](int index) {
        m_copy.recordingEchoCancellation = static_cast<EchoCancellationMode>(m_echo->itemData(index).toInt());
    });
    echo->addRow(QStringLiteral("Echo cancellation:"), m_echo);
    echo->setFooter(QStringLiteral(
        "When the sound comes out of the speakers, the microphone also hears the others, and the transcript gets them "
        "twice. Echo cancellation removes them from your channel; Automatic does it only on speakers, not with "
        "headphones."));
    return echo;
}

FormSection* RecordingTab::makeConsentSection()
{
    auto* consent = new FormSection(QStringLiteral("Consent"), this);
    consent->addRow(toggle(QStringLiteral("Show the recorder window while recording"), m_copy.recordingShowWindow,
        QStringLiteral("recordingShowWindow"), consent));
    auto* quickKey = toggle(QString(), m_copy.recordingQuickKey, QStringLiteral("recordingQuickKey"), consent);
    // The key's name as the desktop's latest answer gives it, also while this window stays open.
    const auto nameQuickKey = [quickKey, &keyNames = m_keyNames] {
        quickKey->setText(QStringLiteral("Start recording from anywhere with %1").arg(keyNames.recordKey()));
    };
    // Called once now for the first text; later names arrive through changed.
    nameQuickKey();
    connect(&m_keyNames, &HotkeyNames::changed, quickKey, nameQuickKey);
    consent->addRow(quickKey);
    auto* reminder = toggle(QStringLiteral("Remind me to tell the others when a recording starts"),
        m_copy.recordingConsentReminder, QStringLiteral("recordingConsentReminder"), consent);
    // As with the microphone toggle, this runs after the copy has been updated.
    connect(reminder, &QCheckBox::toggled, this, &RecordingTab::updateEnabled);
    consent->addRow(reminder);
    auto* consentText = new QLineEdit(m_copy.recordingConsentText, consent);
    consentText->setObjectName(QStringLiteral("recordingConsentText"));
    connect(consentText, &QLineEdit::textEdited, this, [this](const QString& text) { m_copy.recordingConsentText = text; });
    m_consentText = consentText;
    consent->addRow(QStringLiteral("Reminder"), consentText);
    consent->setFooter(QStringLiteral("Recording other people is your responsibility. harkwell shows a red mark in the "
                                      "tray for the whole recording and, with this on, this reminder when it starts."));
    return consent;
}

FormSection* RecordingTab::makePermissionsSection()
{
    auto* permissions = new FormSection(QStringLiteral("Permissions"), this);
    m_status = new QLabel(permissions);
    m_status->setObjectName(QStringLiteral("microphoneStatus"));
    m_allow = new QPushButton(QStringLiteral("Allow…"), permissions);
    // The coroutine gets a QPointer to the tab, so after the request it can tell whether the tab
    // is gone.
    connect(m_allow, &QPushButton::clicked, this, [this] { allow(QPointer<RecordingTab>(this)); });
    // No settings pane holds these permissions here, so there are no buttons to open one.
    m_microphoneRow = FormSection::row({m_status, nullptr, m_allow}, permissions);
    permissions->addRow(QStringLiteral("Microphone:"), m_microphoneRow);
    m_permissions = permissions;
    permissions->addRow(
        QStringLiteral("System audio:"), secondary(QStringLiteral("Taken from PipeWire; no permission is needed"), permissions));
    auto* recheck = new QPushButton(QStringLiteral("Re-check"), permissions);
    // Re-check does the same work as showing the tab.
    connect(recheck, &QPushButton::clicked, this, &RecordingTab::refreshRecordingDevices);
    permissions->addRow(FormSection::row({recheck, nullptr}, permissions));
    permissions->setFooter(QStringLiteral(
        "Linux asks no permission for the microphone or system audio; harkwell checks the audio itself and warns in "
        "the menu when no system audio reaches it, and then does not upload a silent recording."));
    return permissions;
}

void RecordingTab::refreshRecordingDevices()
{
    m_microphoneStatus = RecordingPermissions::microphoneStatus(m_microphoneAccess);
    // A hook that is left empty yields an empty list instead of a call.
    m_apps = m_app.audioApps ? m_app.audioApps() : QList<AudioApp>();
    m_inputs = m_app.inputDevices ? m_app.inputDevices() : QList<AudioInputDevice>();
    rebuildPickers();
    showMicrophoneStatus();
    updateEnabled();
}

void RecordingTab::showEvent(QShowEvent* event)
{
    // The status and both device lists are read again each time the tab is shown, so a device
    // plugged in while the window was hidden appears.
    QWidget::showEvent(event);
    refreshRecordingDevices();
}

void RecordingTab::rebuildPickers()
{
    m_source->clear();
    for (const RecordingSource& source : sourceChoices(m_apps, m_copy.recordingSource))
        m_source->addItem(source.isApp() ? source.name : QStringLiteral("All audio"), QVariant::fromValue(source));
    // sourceChoices always includes the saved source, so findData finds it.
    m_source->setCurrentIndex(m_source->findData(QVariant::fromValue(m_copy.recordingSource)));

    m_microphone->clear();
    m_microphone->addItem(QStringLiteral("System default"), QVariant());
    for (const AudioInputDevice& device : inputChoices(m_inputs, m_copy.recordingMicrophoneUid))
        m_microphone->addItem(device.name, device.uid);
    // Index 0 is System default; a saved UID is always among the items, since inputChoices adds it
    // when it is not connected.
    m_microphone->setCurrentIndex(m_copy.recordingMicrophoneUid ? m_microphone->findData(*m_copy.recordingMicrophoneUid) : 0);
}

void RecordingTab::showMicrophoneStatus()
{
    m_status->setText(statusText(m_microphoneStatus));
    FormSection::setTone(m_status, m_microphoneStatus == RecordingPermissions::MicrophoneStatus::Denied
                                       ? FormSection::Tone::Warning
                                       : FormSection::Tone::Secondary);
    // Allow is shown only while the status is not determined; Denied is shown in the warning tone.
    m_allow->setVisible(m_microphoneStatus == RecordingPermissions::MicrophoneStatus::NotDetermined);
    // Where the desktop lets every program use the microphone the footer says so; a row would only repeat it.
    m_permissions->setRowVisible(m_microphoneRow, m_microphoneStatus != RecordingPermissions::MicrophoneStatus::Authorized);
}

void RecordingTab::updateEnabled()
{
    // The microphone picker and echo cancellation apply only with the microphone included, and the
    // reminder text applies only with the reminder on.
    m_microphone->setEnabled(m_copy.recordingIncludeMicrophone);
    m_echo->setEnabled(m_copy.recordingIncludeMicrophone);
    m_consentText->setEnabled(m_copy.recordingConsentReminder);
}

QCoro::Task<> RecordingTab::allow(QPointer<RecordingTab> self)
{
    // The reference is taken before the await, because the tab may be destroyed afterwards while
    // the MicrophoneAccess outlives it.
    MicrophoneAccess& access = self->m_microphoneAccess;
    co_await RecordingPermissions::requestMicrophone(access);
    // A tab closed during the request is left alone.
    if (!self)
        co_return;
    // Only the status is read again; the device lists wait for the next show or Re-check.
    self->m_microphoneStatus = RecordingPermissions::microphoneStatus(access);
    self->showMicrophoneStatus();
}

}  // namespace harkwell
