/*
 * Builds the Captures tab: the watched folders, the Mirelon section, the after-transcript command
 * and the sync buttons. Edits write straight into the shared SettingsEditingCopy. The sync
 * controls are redrawn by updateSync() from CaptureJobs whenever the folders, the jobs, the
 * pairing state or the capture status change. The pending count is asked for when the tab is
 * shown, and again when the capture status snapshot moves while the tab is visible.
 */
#include "settings/CapturesTab.h"

#include "pipeline/CaptureStatus.h"
#include "platform/threads/Delivery.h"
#include "platform/threads/ThreadPool.h"
#include "service/MirelonAuth.h"
#include "settings/CaptureJobs.h"
#include "settings/FormSection.h"
#include "settings/MirelonSection.h"
#include "settings/SettingsEditingCopy.h"
#include "settings/SettingsServices.h"
#include "settings/WatchedFoldersSection.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

CapturesTab::CapturesTab(
    SettingsEditingCopy& copy, const SettingsServices& services, MirelonAuth& auth, CaptureJobs& jobs, QWidget* parent)
    : QWidget(parent), m_copy(copy), m_jobs(jobs), m_status(services.captureStatus)
{
    // The tab lays itself out directly; `content` is the parent every section gets.
    QWidget* content = this;
    auto* layout = new QVBoxLayout(content);

    m_folders = new WatchedFoldersSection(copy, services, content);
    connect(m_folders, &WatchedFoldersSection::importRequested, this, &CapturesTab::importRequested);
    layout->addWidget(m_folders);
    layout->addWidget(new MirelonSection(copy, auth, *services.opening, content));

    auto* after = new FormSection(QStringLiteral("After a transcript"), content);
    auto* on = new QCheckBox(QStringLiteral("After a transcript, run a command"), after);
    on->setObjectName(QStringLiteral("afterTranscriptOn"));
    on->setChecked(copy.afterTranscriptOn);
    after->addRow(on);
    auto* command = new QLineEdit(copy.afterTranscriptCommand, after);
    command->setObjectName(QStringLiteral("afterTranscriptCommand"));
    command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    command->setPlaceholderText(QStringLiteral("claude -p \"/inbox\""));
    // The field starts enabled only when the command is on, and the toggle below keeps the two in
    // step.
    command->setEnabled(copy.afterTranscriptOn);
    // The check box above is the field's label.
    FormSection::nameAfter(command, on->text());
    // textEdited fires only for the user's typing, so setting the text in code does not write back
    // into the copy.
    connect(command, &QLineEdit::textEdited, this, [this](const QString& text) { m_copy.afterTranscriptCommand = text; });
    connect(on, &QCheckBox::toggled, this, [this, command](bool checked) {
        m_copy.afterTranscriptOn = checked;
        command->setEnabled(checked);
    });
    after->addRow(command);
    // Until the shell is found on the pool, the footer speaks only of the login shell.
    after->setFooter(afterTranscriptFooter(std::nullopt));
    // Process-wide: on the shared pool (hw.pool), named in main().
    Delivery::whenDone(this, ThreadPool::shared().run([] { return AfterTranscriptCommand::shell(); }),
        [after](const AfterTranscriptCommand::Shell& shell) { after->setFooter(afterTranscriptFooter(shell)); });
    layout->addWidget(after);

    auto* sync = new FormSection(QStringLiteral("Sync"), content);
    m_sync = new QPushButton(QStringLiteral("Sync from Mirelon…"), sync);
    connect(m_sync, &QPushButton::clicked, this, [this] { m_jobs.startSync(m_copy); });
    sync->addRow(FormSection::row({m_sync, nullptr}, sync));
    m_retry = new QPushButton(sync);
    m_retry->setObjectName(QStringLiteral("retry"));
    connect(m_retry, &QPushButton::clicked, this, [this] { m_jobs.startRetry(m_copy); });
    sync->addRow(FormSection::row({m_retry, nullptr}, sync));
    // Starts empty; updateSync() fills it and hides it while it has no text.
    m_retryLine = FormSection::caption(QString(), sync);
    m_retryLine->setObjectName(QStringLiteral("retryProgress"));
    sync->addRow(m_retryLine);
    sync->setFooter(syncFooter());
    layout->addWidget(sync);
    layout->addStretch(1);

    // Upload and the folder list change which sync actions are possible.
    connect(m_folders, &WatchedFoldersSection::edited, this, &CapturesTab::updateSync);
    // Each change of a job's state or count can change both buttons and the progress line.
    connect(&m_jobs, &CaptureJobs::changed, this, &CapturesTab::updateSync);
    // Pairing and disconnecting act at once, so the buttons follow them at once.
    connect(&auth, &MirelonAuth::stateChanged, this, &CapturesTab::updateSync);
    // Captures come, go out and fail while the window is open: the count follows the inbox's.
    if (m_status)
        connect(m_status, &CaptureStatus::changed, this, [this] {
            // Only a changed snapshot triggers a count. m_countedAt is also reset in showEvent, so
            // a snapshot already counted there is not counted again.
            if (m_status->snapshot() == m_countedAt)
                return;
            m_countedAt = m_status->snapshot();
            // A hidden tab does not count; showEvent counts when it appears.
            if (isVisible())
                m_jobs.countPending();
        });
    updateSync();
}

// The command-line tool that offers the same three actions elsewhere does not exist here, so the
// caption does not name it.
QString CapturesTab::syncFooter()
{
    return QStringLiteral(
        "Sync pulls every transcript from your Mirelon account into <vault>/_inbox/; items already there are skipped. "
        "Upload pending captures pushes the other way: captures taken while upload was off, or whose upload or "
        "transcription failed. Captures harkwell was still working on when it stopped are picked up again by "
        "themselves at the next start. Both skip anything already complete.");
}

QString CapturesTab::afterTranscriptFooter(const std::optional<AfterTranscriptCommand::Shell>& shell)
{
    QString through = QStringLiteral("with your login shell");
    if (shell) {
        // Names the shell that will actually run the command. With program /bin/zsh, options -l
        // and -c, and SHELL set to /bin/zsh, this reads "with /bin/zsh -l -c (your login shell)".
        through = QStringLiteral("with %1 %2").arg(shell->program, shell->options.join(QLatin1Char(' ')));
        // The SHELL variable is compared with the program found, to say whether the login shell
        // itself is used.
        const QString named = qEnvironmentVariable("SHELL");
        if (named.isEmpty())
            through += QStringLiteral(" (no login shell is set)");
        else if (named != shell->program)
            through += QStringLiteral(" (your login shell, %1, cannot run)").arg(named);
        else
            through += QStringLiteral(" (your login shell)");
    }
    return QStringLiteral(
        "Runs each time a transcript is written, %1, in the vault folder. It gets HARKWELL_ID, HARKWELL_FILE (the .md, also "
        "$1) and HARKWELL_FOLDER (also $2). Example: claude -p \"/inbox\" runs nookwise on the new item. One run per transcript, "
        "stopped after 10 minutes; the end of its output goes to the capture log, and a failure is said in a "
        "notification.")
        .arg(through);
}

// Reads every state from CaptureJobs and the edited copy, so calling it at any time is harmless.
void CapturesTab::updateSync()
{
    m_sync->setEnabled(m_jobs.syncEnabled(m_copy));
    // The title carries the count only when it is at least 1: 0 gives "Upload pending captures…",
    // and 3 gives "(3)".
    m_retry->setText(CaptureJobs::retryButtonTitle(m_jobs.retryPending()));
    m_retry->setEnabled(m_jobs.retryEnabled(m_copy));
    m_retryLine->setText(CaptureJobs::retryLine(m_jobs.retryProgress()));
    // A line with no report yet is empty and so hidden.
    m_retryLine->setVisible(!m_retryLine->text().isEmpty());
}

void CapturesTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Folder states can have changed while the window was closed.
    m_folders->refreshFolderStates();
    // Records the snapshot being counted now, so a status signal carrying the same snapshot does
    // not start a second count.
    if (m_status)
        m_countedAt = m_status->snapshot();
    m_jobs.countPending();
}

}  // namespace harkwell
