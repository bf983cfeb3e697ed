/*
 * Builds the Notifications tab: three switches written straight into the editing copy's flags, and
 * a permission row with a test button. The row's text follows
 * TranscriptNotifier::notificationsDenied and the outcome of the last test. It is refreshed each
 * time the tab is shown and after each test answer.
 */
#include "settings/NotifyTab.h"

#include "pipeline/TranscriptNotifier.h"
#include "settings/FormSection.h"
#include "settings/SettingsEditingCopy.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

NotifyTab::NotifyTab(SettingsEditingCopy& copy, TranscriptNotifier& notifier, QWidget* parent)
    : QWidget(parent), m_notifier(notifier)
{
    auto* layout = new QVBoxLayout(this);

    auto* transcripts = new FormSection(QStringLiteral("Transcripts"), this);
    // Each switch reads its initial state from `field` and writes back on every toggle; the inner
    // lambda refers to the copy's member itself, so the copy must outlive the tab.
    auto toggle = [&](const QString& label, bool& field, const QString& name) {
        auto* box = new QCheckBox(label, transcripts);
        box->setObjectName(name);
        box->setChecked(field);
        connect(box, &QCheckBox::toggled, this, [&field](bool on) { field = on; });
        transcripts->addRow(box);
    };
    toggle(
        QStringLiteral("Notify me when a voice memo is sent"), copy.notifyVoiceMemoSent, QStringLiteral("notifyVoiceMemoSent"));
    toggle(QStringLiteral("Notify me when a transcript is ready"), copy.notifyTranscriptReady,
        QStringLiteral("notifyTranscriptReady"));
    toggle(QStringLiteral("Notify me when a transcript fails"), copy.notifyTranscriptFailed,
        QStringLiteral("notifyTranscriptFailed"));
    transcripts->setFooter(QStringLiteral(
        "\"Sending to Mirelon\" confirms that a voice memo from a watched folder was picked up; it turns into \"Transcript "
        "ready\" when the transcript is back, so one memo gives one notification. \"Transcript ready\" shows the title "
        "Mirelon gave it and the length; a click opens it, in Obsidian when the vault is an Obsidian vault. A batch "
        "gives one summary. A failure says why and how to send it again."));
    layout->addWidget(transcripts);

    auto* permission = new FormSection(QStringLiteral("Permission"), this);
    m_permission = new QLabel(permission);
    m_permission->setObjectName(QStringLiteral("notificationPermission"));
    permission->addRow(QStringLiteral("Desktop:"), m_permission);
    // The desktop keeps no notification pane of harkwell's to open.
    auto* test = new QPushButton(QStringLiteral("Send test notification"), permission);
    connect(test, &QPushButton::clicked, this, &NotifyTab::sendTest);
    permission->addRow(FormSection::row({test, nullptr}, permission));
    m_testResult = FormSection::caption(QString(), permission);
    m_testResult->setObjectName(QStringLiteral("testNotificationResult"));
    m_testResult->hide();
    permission->addRow(m_testResult);
    permission->setFooter(QStringLiteral("The desktop's notification service shows harkwell's notifications; none show when no "
                                         "service answers. Recording reminders use the same service."));
    layout->addWidget(permission);
    layout->addStretch(1);

    // Until the first answer the row says what a service that answers does.
    m_permission->setText(QString::fromLatin1(kShownByTheDesktop));
    FormSection::setTone(m_permission, FormSection::Tone::Secondary);
}

void NotifyTab::refreshPermission()
{
    const bool denied = m_notifier.notificationsDenied();
    // Denial wins over a failed test, so with both the row says notifications are off; with
    // neither it gives the default text.
    m_permission->setText(denied         ? QStringLiteral("Notifications are off for harkwell")
                          : m_testFailed ? QString::fromLatin1(kNoServiceShows)
                                         : QString::fromLatin1(kShownByTheDesktop));
    FormSection::setTone(m_permission, denied || m_testFailed ? FormSection::Tone::Warning : FormSection::Tone::Secondary);
}

void NotifyTab::sendTest()
{
    // The previous result stays hidden until the new one comes back.
    m_testResult->hide();
    m_notifier.sendTest([self = QPointer<NotifyTab>(this)](const std::optional<QString>& failure) {
        // The answer may arrive after the tab is gone; the QPointer is then null and the answer is
        // ignored.
        if (!self)
            return;
        self->m_testResult->setText(failure.value_or(QString::fromLatin1(kTestSent)));
        FormSection::setTone(self->m_testResult, failure ? FormSection::Tone::Warning : FormSection::Tone::Secondary);
        self->m_testResult->show();
        // Set before refreshPermission, which reads it to pick the permission row's text and tone.
        self->m_testFailed = failure.has_value();
        self->refreshPermission();
    });
}

void NotifyTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Read again on every show, so the row reflects notificationsDenied as it is when the tab
    // appears, not when it was built.
    refreshPermission();
}

}  // namespace harkwell
