#include "settings/WatchedFoldersSection.h"

#include "foundation/Settings.h"
#include "pipeline/CaptureStatus.h"
#include "platform/dialogs/FolderChooser.h"
#include "platform/paths/Paths.h"
#include "settings/ElidedPathLabel.h"
#include "settings/FolderStateChecks.h"
#include "settings/FormSection.h"
#include "settings/SettingsEditingCopy.h"
#include "settings/SettingsServices.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace harkwell {

namespace {

bool isVoiceMemos(const WatchedFolder& folder) { return folder.id == QLatin1String(WatchedFolder::kVoiceMemosId); }

bool isMissing(const QMap<QString, CaptureAccess::State>& states, const QString& id)
{
    const auto state = states.constFind(id);
    return state == states.constEnd() || state->kind() == CaptureAccess::State::Kind::Missing;
}

// A folder with no audio in it yet is explained but is no warning: here it has no cause to mend (on
// a Mac it meant recordings kept in the cloud); a new folder is empty until the first recording.
bool isProblem(CaptureAccess::State::Kind kind)
{
    using Kind = CaptureAccess::State::Kind;
    return kind == Kind::Denied || kind == Kind::Missing || kind == Kind::Unreadable;
}

bool isExplained(CaptureAccess::State::Kind kind) { return isProblem(kind) || kind == CaptureAccess::State::Kind::Empty; }

}  // namespace

WatchedFoldersSection::WatchedFoldersSection(SettingsEditingCopy& copy, const SettingsServices& services, QWidget* parent)
    : QWidget(parent), m_copy(copy), m_services(services),
      m_checks(new FolderStateChecks(*services.files, *services.folderStates, this))
{
    connect(m_checks, &FolderStateChecks::answered, this, &WatchedFoldersSection::takeAnswer);
    connect(m_checks, &FolderStateChecks::voiceMemosLooked, this, [this](const QString& path, bool exists) {
        m_voiceMemosPath = path;
        m_voiceMemosThere = exists;
        refresh();
    });
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* section = new FormSection(QStringLiteral("Watched folders"), this);
    outer->addWidget(section);

    m_vaultRefusal = FormSection::reason(section);
    m_vaultRefusal->setObjectName(QStringLiteral("vaultRefusal"));
    section->addRow(m_vaultRefusal);
    // Told after each poll, which is when the coordinator learns whether a folder answers.
    if (services.captureStatus) {
        connect(services.captureStatus, &CaptureStatus::changed, this, &WatchedFoldersSection::showVaultRefusal);
        connect(services.captureStatus, &CaptureStatus::changed, this, &WatchedFoldersSection::followFolderStatus);
        connect(services.captureStatus, &CaptureStatus::changed, this, &WatchedFoldersSection::followPolls);
        m_followedPoll = services.captureStatus->lastPoll();
    }
    showVaultRefusal();

    m_empty = FormSection::caption(QStringLiteral("No folders are being monitored."), section);
    section->addRow(m_empty);
    m_rows = new QWidget(section);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    section->addRow(m_rows);

    auto* add = new QPushButton(QStringLiteral("Add folder…"), section);
    connect(add, &QPushButton::clicked, this, &WatchedFoldersSection::addFolder);
    m_detect = new QPushButton(QStringLiteral("Detect Voice Memos folder"), section);
    connect(m_detect, &QPushButton::clicked, this, &WatchedFoldersSection::detectVoiceMemos);
    auto* recheck = new QPushButton(QStringLiteral("Re-check"), section);
    connect(recheck, &QPushButton::clicked, this, &WatchedFoldersSection::refreshFolderStates);
    section->addRow(FormSection::row({add, m_detect, recheck, nullptr}, section));

    m_sendExisting = new QPushButton(QStringLiteral("Send recordings already in Voice Memos…"), section);
    connect(m_sendExisting, &QPushButton::clicked, this, &WatchedFoldersSection::importRequested);
    section->addRow(FormSection::row({m_sendExisting, nullptr}, section));
    m_importMessage = FormSection::caption(QString(), section);
    m_importMessage->setObjectName(QStringLiteral("importMessage"));
    m_importMessage->hide();
    section->addRow(m_importMessage);

    // Never waits for a watched folder: the recorder is a source of its own, and a user who only
    // records still has recordings to send.
    m_upload = new QCheckBox(QStringLiteral("Upload to Mirelon for transcription"), section);
    m_upload->setObjectName(QStringLiteral("captureMirelon"));
    m_upload->setChecked(copy.captureMirelon);
    connect(m_upload, &QCheckBox::toggled, this, [this](bool on) {
        m_copy.captureMirelon = on;
        emit edited();
    });
    section->addRow(m_upload);
    // There is no Voice Memos app here to keep running, nor a grant its folder would need.
    section->setFooter(
        QStringLiteral("harkwell copies new files from each enabled folder into <vault>/_inbox/.audio/<id>.m4a and writes a stub "
                       "markdown. Uploading requires Mirelon credentials below."));

    rebuildRows();
    refresh();
}

void WatchedFoldersSection::showVaultRefusal()
{
    const std::optional<CaptureStatus::VaultRefusal> refusal
        = m_services.captureStatus ? m_services.captureStatus->vaultRefusal() : std::nullopt;
    QStringList lines;
    if (refusal)
        lines << CaptureStatus::refusalLine(*refusal)
                     + QStringLiteral(". New files wait in their folders and are copied once it can.");
    // Beside it, the captures a vault no longer set still holds, and how to finish them.
    if (m_services.captureStatus)
        for (const EarlierVaults::LeftBehind& left : m_services.captureStatus->leftBehind())
            lines << EarlierVaults::line(left) + QLatin1Char('.');
    m_vaultRefusal->setText(lines.join(QLatin1Char('\n')));
    m_vaultRefusal->setVisible(!lines.isEmpty());
}

QString WatchedFoldersSection::coordinatorSays(const QString& folderId) const
{
    QString said;
    if (const std::optional<QDateTime> since = notAnsweringSince(folderId))
        said = since->toString(Qt::ISODateWithMs) + u'\n'
               + (m_services.notAnsweringReason ? m_services.notAnsweringReason(folderId) : QString());
    if (const auto slow = m_services.slowListing ? m_services.slowListing(folderId) : std::nullopt)
        said += u'\n' + QString::number(slow->count());
    return said;
}

void WatchedFoldersSection::followFolderStatus()
{
    bool changed = false;
    bool answersAgain = false;
    for (const WatchedFolder& folder : std::as_const(m_copy.watchedFolders)) {
        if (coordinatorSays(folder.id) == m_shownStatus.value(folder.id))
            continue;
        changed = true;
        // What was found before it stopped answering is no longer what it holds.
        answersAgain = answersAgain || (m_shownNotAnswering.contains(folder.id) && !notAnsweringSince(folder.id));
    }
    if (answersAgain)
        refreshFolderStates();
    else if (changed)
        rebuildRows();
}

void WatchedFoldersSection::addFolder()
{
    // The home folder, not the dialog's own choice: that is the process's working folder, often "/".
    const std::optional<QString> chosen = m_services.folderChooser->chooseFolder(
        this, {QStringLiteral("Watch this folder"),
                  QStringLiteral("Choose a folder for harkwell to monitor for new audio files."), Paths::home()});
    if (!chosen || chosen->isEmpty())
        return;
    const WatchedFolder folder = WatchedFolder::generic(*chosen);
    if (std::any_of(m_copy.watchedFolders.begin(), m_copy.watchedFolders.end(),
            [&](const WatchedFolder& f) { return f.id == folder.id; }))
        return;
    m_copy.watchedFolders.append(folder);
    refreshFolderStates();
}

void WatchedFoldersSection::removeFolder(const QString& id)
{
    m_copy.watchedFolders.removeIf([&](const WatchedFolder& f) { return f.id == id; });
    m_folderStates.remove(id);
    m_checking.remove(id);
    rebuildRows();
    refresh();
}

void WatchedFoldersSection::detectVoiceMemos()
{
    // Where the last look found it: looking again here would wait on its disk.
    const QString path = m_voiceMemosPath.isEmpty() ? Paths::voiceMemosFolder() : m_voiceMemosPath;
    if (m_copy.hasVoiceMemosFolder())
        return;
    m_copy.watchedFolders.prepend(WatchedFolder{QString::fromLatin1(WatchedFolder::kVoiceMemosId), path,
        QStringLiteral("Voice Memos"), true, {}, WatchedFolder::Normaliser::VoiceMemos});
    refreshFolderStates();
}

std::optional<std::pair<QString, QSet<QString>>> WatchedFoldersSection::checkOf(const WatchedFolder& folder) const
{
    // A folder whose disk stopped answering would only hold a thread: its row says so instead.
    if (notAnsweringSince(folder.id))
        return std::nullopt;
    QSet<QString> extensions;
    for (const QString& extension : folder.extensions)
        extensions.insert(extension.toLower());
    if (extensions.isEmpty())
        extensions = CaptureAccess::audioExtensions();
    // The Voice Memos folder's place is found with its check: finding it here would ask its disk.
    return std::pair(isVoiceMemos(folder) ? QString() : Paths::expandTilde(folder.path), extensions);
}

void WatchedFoldersSection::followPolls()
{
    const std::optional<QDateTime> poll = m_services.captureStatus->lastPoll();
    if (poll == m_followedPoll)
        return;
    m_followedPoll = poll;
    // Out of sight the rows wait: the tab checks every folder again when it comes on screen.
    if (!isVisible() || !m_checks)
        return;
    QList<FolderStateChecks::Folder> asked;
    for (const WatchedFolder& folder : std::as_const(m_copy.watchedFolders)) {
        if (m_checking.contains(folder.id) || !m_folderStates.contains(folder.id))
            continue;
        if (const auto check = checkOf(folder)) {
            m_checking.insert(folder.id, check->first);
            asked.append({folder.id, check->first, check->second});
        }
    }
    if (!asked.isEmpty())
        m_checks->check(asked);
}

void WatchedFoldersSection::refreshFolderStates()
{
    QList<FolderStateChecks::Folder> asked;
    m_checking.clear();
    for (const WatchedFolder& folder : std::as_const(m_copy.watchedFolders)) {
        if (const auto check = checkOf(folder)) {
            m_checking.insert(folder.id, check->first);
            asked.append({folder.id, check->first, check->second});
        }
    }
    m_folderStates.clear();
    if (m_checks)
        m_checks->check(asked);
    rebuildRows();
    refresh();
}

void WatchedFoldersSection::stopChecking()
{
    delete m_checks;
    m_checks = nullptr;
}

void WatchedFoldersSection::takeAnswer(const QString& id, const QString& path, const CaptureAccess::State& state)
{
    // An answer for a folder since removed, or asked about again at another place, is no longer the row's.
    const auto asked = m_checking.constFind(id);
    if (asked == m_checking.constEnd() || *asked != path)
        return;
    m_checking.erase(asked);
    // A check again after a poll that found the folder as before changes nothing on screen.
    if (const auto shown = m_folderStates.constFind(id); shown != m_folderStates.constEnd() && *shown == state)
        return;
    m_folderStates.insert(id, state);
    rebuildRows();
    refresh();
}

std::optional<QDateTime> WatchedFoldersSection::notAnsweringSince(const QString& folderId) const
{
    return m_services.notAnsweringSince ? m_services.notAnsweringSince(folderId) : std::nullopt;
}

bool WatchedFoldersSection::isShown(const WatchedFolder& folder) const
{
    // Voice Memos keeps no folder on this system: the entry is told about only where its folder is.
    if (!isVoiceMemos(folder))
        return true;
    if (m_checking.contains(folder.id))
        return m_voiceMemosThere;
    return !isMissing(m_folderStates, folder.id);
}

void WatchedFoldersSection::refresh()
{
    m_empty->setVisible(std::none_of(m_copy.watchedFolders.begin(), m_copy.watchedFolders.end(),
        [this](const WatchedFolder& folder) { return isShown(folder); }));
    m_detect->setVisible(!m_copy.hasVoiceMemosFolder() && m_voiceMemosThere);
    const QList<WatchedFolder> saved = m_services.settings->enabledWatchedFolders();
    const bool savedVoiceMemos = std::any_of(saved.begin(), saved.end(),
        [this](const WatchedFolder& folder) { return isVoiceMemos(folder) && !isMissing(m_folderStates, folder.id); });
    m_sendExisting->setVisible(savedVoiceMemos);
    m_importMessage->setVisible(savedVoiceMemos && !m_importMessage->text().isEmpty());
    emit edited();
}

void WatchedFoldersSection::setImportMessage(const QString& message)
{
    m_importMessage->setText(message);
    refresh();
}

void WatchedFoldersSection::rebuildRows()
{
    // A row may be rebuilt from inside one of its own buttons' clicks: it goes once that returns.
    while (QLayoutItem* item = m_rowsLayout->takeAt(0)) {
        QWidget* old = item->widget();
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
        delete item;
    }
    m_shownStatus.clear();
    m_shownNotAnswering.clear();
    for (int index = 0; index < m_copy.watchedFolders.size(); ++index) {
        const QString& id = m_copy.watchedFolders.at(index).id;
        m_shownStatus.insert(id, coordinatorSays(id));
        if (notAnsweringSince(id))
            m_shownNotAnswering.insert(id);
        if (!isShown(m_copy.watchedFolders.at(index)))
            continue;
        QWidget* row = folderRow(index);
        m_rowsLayout->addWidget(row);
        row->show();
    }
}

QWidget* WatchedFoldersSection::folderRow(int index)
{
    const WatchedFolder folder = m_copy.watchedFolders.at(index);
    auto* row = new QWidget(m_rows);
    row->setObjectName(QStringLiteral("folder:") + folder.id);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(2);

    // A folder's name is shown as it is: an "&" is no keyboard mnemonic here.
    auto* enabled = new QCheckBox(QString(folder.displayName).replace(u'&', QStringLiteral("&&")), row);
    enabled->setChecked(folder.enabled);
    const QString id = folder.id;
    connect(enabled, &QCheckBox::toggled, this, [this, id](bool on) {
        for (WatchedFolder& f : m_copy.watchedFolders) {
            if (f.id == id)
                f.enabled = on;
        }
        refresh();
    });
    QPushButton* remove = nullptr;
    if (!isVoiceMemos(folder)) {
        remove = new QPushButton(QStringLiteral("Remove"), row);
        remove->setFlat(true);
        connect(remove, &QPushButton::clicked, this, [this, id] { removeFolder(id); });
    }
    layout->addWidget(FormSection::row({enabled, nullptr, remove}, row));

    auto* path = new ElidedPathLabel(folder.path, row);
    path->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    FormSection::setTone(path, FormSection::Tone::Secondary);
    layout->addWidget(path);

    if (const std::optional<QDateTime> since = notAnsweringSince(folder.id)) {
        const QString reason = m_services.notAnsweringReason ? m_services.notAnsweringReason(folder.id) : QString();
        auto* summary = new QLabel(folder.displayName + QStringLiteral(" is not answering since ")
                                       + since->toLocalTime().toString(QStringLiteral("HH:mm"))
                                       + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason),
            row);
        summary->setObjectName(QStringLiteral("summary"));
        summary->setTextFormat(Qt::PlainText);
        summary->setWordWrap(true);
        FormSection::setTone(summary, FormSection::Tone::Warning);
        layout->addWidget(summary);
        return row;
    }
    // A folder checked again after a poll keeps showing what it held until the answer comes.
    if (m_checking.contains(folder.id) && !m_folderStates.contains(folder.id)) {
        auto* checking = new QLabel(folder.displayName + QStringLiteral(": checking\u2026"), row);
        checking->setObjectName(QStringLiteral("summary"));
        checking->setTextFormat(Qt::PlainText);
        checking->setWordWrap(true);
        FormSection::setTone(checking, FormSection::Tone::Secondary);
        layout->addWidget(checking);
        return row;
    }
    const auto state = m_folderStates.constFind(folder.id);
    if (state == m_folderStates.constEnd())
        return row;
    QString summaryText = state->summary(folder.displayName);
    if (const auto slow = m_services.slowListing ? m_services.slowListing(folder.id) : std::nullopt)
        summaryText += QStringLiteral(" · slow: %1 s a listing").arg(QString::number(double(slow->count()) / 1000.0, 'f', 1));
    auto* summary = new QLabel(summaryText, row);
    summary->setObjectName(QStringLiteral("summary"));
    summary->setTextFormat(Qt::PlainText);
    summary->setWordWrap(true);
    FormSection::setTone(summary, isProblem(state->kind()) ? FormSection::Tone::Warning : FormSection::Tone::Secondary);
    layout->addWidget(summary);
    if (isExplained(state->kind())) {
        auto* explanation = FormSection::caption(state->explanation(), row);
        explanation->setObjectName(QStringLiteral("explanation"));
        layout->addWidget(explanation);
    }
    return row;
}

}  // namespace harkwell
