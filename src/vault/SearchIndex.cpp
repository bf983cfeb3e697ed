#include "vault/SearchIndex.h"

#include "foundation/Settings.h"
#include "platform/files/FileNames.h"
#include "platform/paths/Paths.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadPool.h"
#include "vault/FileClassifier.h"
#include "vault/FileDates.h"
#include "vault/FileScanner.h"
#include "vault/RemoteCopy.h"
#include "vault/RemoteFolders.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QUuid>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <utility>

namespace harkwell {

namespace {

std::optional<FileEntry::Source> sourceOf(SearchIndex::Scope scope)
{
    switch (scope) {
    case SearchIndex::Scope::All:
        break;
    case SearchIndex::Scope::Inbox:
        return FileEntry::Source::Inbox;
    case SearchIndex::Scope::Outbox:
        return FileEntry::Source::Outbox;
    case SearchIndex::Scope::Handoff:
        return FileEntry::Source::Handoff;
    }
    return std::nullopt;
}

}  // namespace

QString SearchIndex::toRawValue(Scope scope)
{
    switch (scope) {
    case Scope::All:
        return QStringLiteral("All");
    case Scope::Inbox:
        return QStringLiteral("Inbox");
    case Scope::Outbox:
        return QStringLiteral("Outbox");
    case Scope::Handoff:
        return QStringLiteral("Handoff");
    }
    return {};
}

std::optional<SearchIndex::Scope> SearchIndex::scopeFromRaw(const QString& raw)
{
    for (const Scope scope : allScopes())
        if (toRawValue(scope) == raw)
            return scope;
    return std::nullopt;
}

QList<SearchIndex::Scope> SearchIndex::allScopes() { return {Scope::All, Scope::Inbox, Scope::Outbox, Scope::Handoff}; }

const QList<SearchIndex::FilterGroup>& SearchIndex::filterGroups()
{
    static const QList<FilterGroup> groups{
        {QStringLiteral("md"), {QStringLiteral("md")}},
        {QStringLiteral("pdf"), {QStringLiteral("pdf")}},
        {QStringLiteral("txt"), {QStringLiteral("txt")}},
        {QStringLiteral("doc"), {QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("odt")}},
        {QStringLiteral("xls"), {QStringLiteral("xls"), QStringLiteral("xlsx"), QStringLiteral("ods"), QStringLiteral("csv")}},
        {QStringLiteral("ppt"), {QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("odp"), QStringLiteral("key")}},
    };
    return groups;
}

SearchIndex::SearchIndex(
    FileScanner& scanner, Settings& settings, ThreadPool& copies, ProcessRunner& runner, FullListing fullListing, QObject* parent)
    : QObject(parent), m_scanner(scanner), m_settings(settings), m_copies(copies), m_runner(runner),
      m_fullListing(std::move(fullListing))
{
    rebuildIndex();
    m_follow.setSingleShot(true);
    m_follow.setInterval(kFollowDelayMs);
    connect(&m_follow, &QTimer::timeout, this, [this] {
        rebuildIndex();
        refreshResults();
    });
    // The lists have changed by the time the notice comes; one rebuild covers every notice of a burst.
    connect(&scanner, &FileScanner::changed, this, [this] {
        if (!m_panelOpen) {
            m_stale = true;
            return;
        }
        if (!m_follow.isActive())
            m_follow.start();
    });
}

void SearchIndex::setPanelOpen(bool open)
{
    m_panelOpen = open;
    if (!open)
        m_follow.stop();
    if (open && m_stale) {
        m_stale = false;
        rebuildIndex();
        refreshResults();
    }
}

SearchIndex::~SearchIndex() = default;

const QList<FileEntry>& SearchIndex::shownList() const { return m_folderPath ? m_folderFiles : m_results; }

std::optional<FileEntry> SearchIndex::selectedFile() const
{
    const QList<FileEntry>& list = shownList();
    if (m_selectedIndex < 0 || m_selectedIndex >= list.size())
        return std::nullopt;
    return list[m_selectedIndex];
}

void SearchIndex::setQuery(const QString& query)
{
    m_query = query;
    search();
}

void SearchIndex::setSelectedIndex(int index)
{
    m_selectedIndex = index;
    m_searchWhenFullArrives = false;
    forgetLostSelection();
    emit changed();
}

void SearchIndex::setDeepSearch(bool on)
{
    m_isDeepSearch = on;
    if (on && !m_fullIndex) {
        m_isLoadingFull = true;
        m_searchWhenFullArrives = true;
        emit changed();
        loadFullIndex();
        return;
    }
    search();
}

void SearchIndex::setHideSystemFiles(bool hide)
{
    m_hideSystemFiles = hide;
    search();
}

void SearchIndex::setActiveExtFilters(const QSet<QString>& extensions)
{
    m_activeExtFilters = extensions;
    search();
}

void SearchIndex::setScope(Scope scope)
{
    m_scope = scope;
    search();
}

void SearchIndex::setFolderSortByName(bool byName)
{
    m_folderSortByName = byName;
    sortFolderFiles();
}

void SearchIndex::setNotice(std::optional<QString> notice)
{
    m_notice = std::move(notice);
    emit changed();
}

void SearchIndex::reset()
{
    m_notice.reset();
    m_query.clear();
    m_selectedIndex = 0;
    m_isDeepSearch = false;
    m_activeExtFilters.clear();
    m_scope = Scope::All;
    m_fullIndex.reset();
    rebuildIndex();
    search();
}

QList<FileEntry> SearchIndex::structureFiles() const
{
    return m_scanner.outboxFiles() + m_scanner.inboxFiles() + m_scanner.handoffFiles();
}

void SearchIndex::rebuildIndex()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_stale = false;
    const QList<FileEntryList> days{m_scanner.todayFiles(), m_scanner.recentFiles()};
    const QList<QList<FileEntry>> folders{m_scanner.outboxFiles(), m_scanner.inboxFiles(), m_scanner.handoffFiles()};
    const auto sameLists = [](const auto& now, const auto& before) {
        bool same = now.size() == before.size();
        for (qsizetype i = 0; same && i < now.size(); ++i)
            same = now[i].isSharedWith(before[i]) || (now[i].isEmpty() && before[i].isEmpty());
        return same;
    };
    const bool same = sameLists(days, m_indexedDays) && sameLists(folders, m_indexedFolders);
    // The scanner hands over the very same lists when nothing changed: the index stands as it is.
    if (!same) {
        m_indexedDays = days;
        m_indexedFolders = folders;
        m_recentFiles = uniquePreferring(m_scanner.todayFiles().toList() + m_scanner.recentFiles().toList(), structureFiles());
    }
    if (m_fullIndex && !same) {
        QList<FileEntry> listed;
        for (const FileEntry& entry : std::as_const(*m_fullIndex))
            if (entry.source == FileEntry::Source::Vault || entry.source == FileEntry::Source::Workspace)
                listed.append(entry);
        m_fullIndex = uniquePreferring(listed, structureFiles());
    }
    m_indexFileCount = (m_isDeepSearch && m_fullIndex) ? m_fullIndex->size() : m_recentFiles.size();
    emit changed();
}

QList<FileEntry> SearchIndex::unique(const QList<FileEntry>& files)
{
    QSet<QString> seen;
    QList<FileEntry> kept;
    kept.reserve(files.size());
    for (const FileEntry& entry : files) {
        const QString path = entry.fullPath().path();
        if (seen.contains(path))
            continue;
        seen.insert(path);
        kept.append(entry);
    }
    return kept;
}

QList<FileEntry> SearchIndex::uniquePreferring(const QList<FileEntry>& files, const QList<FileEntry>& preferred)
{
    QSet<QString> preferredPaths;
    for (const FileEntry& entry : preferred)
        preferredPaths.insert(entry.fullPath().path());
    QList<FileEntry> others;
    others.reserve(files.size());
    for (const FileEntry& entry : files)
        if (!preferredPaths.contains(entry.fullPath().path()))
            others.append(entry);
    return unique(others + preferred);
}

QList<FileEntry> SearchIndex::newestFirst(QList<FileEntry> entries) const
{
    FileDates::sortNewestFirst(entries, m_settings.settings().timeBasis.value_or(TimeBasis::Modification));
    return entries;
}

void SearchIndex::search() { runSearch(false); }

void SearchIndex::refreshResults() { runSearch(true); }

void SearchIndex::runSearch(bool keepSelection)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const std::optional<FileLocation> selected = m_folderPath ? std::nullopt : selectedPath();
    const QList<FileEntry>& base = (m_isDeepSearch && m_fullIndex) ? *m_fullIndex : m_recentFiles;
    const AppSettings settings = m_settings.settings();
    const QString rules = settings.excludeFilePatterns.value_or(Settings::defaultExcludeFilePatterns()).join(QChar(0));
    std::function<bool(const QString&)> isExcluded;  // made only when the matcher prepares a list
    m_matcher.prepare(base, settings.timeBasis.value_or(TimeBasis::Modification), rules, [&](const QString& filename) {
        if (!isExcluded)
            isExcluded = m_settings.excludedFileTest();
        return isExcluded(filename) || SearchMatcher::hasSystemExtension(filename);
    });

    SearchMatcher::Filter filter;
    filter.source = sourceOf(m_scope);
    filter.hideSystemFiles = m_hideSystemFiles;
    filter.extensions = m_activeExtFilters;
    m_results = m_matcher.match(SearchMatcher::wordsOf(m_query), filter, kMaxResults);
    // In folder mode the selection is the folder list's: a refresh of the results leaves it alone.
    if (!m_folderPath) {
        // A new search starts at the top; a refresh the user did not ask for keeps the file they
        // chose, since a key after it (Ctrl+D trashes at once) must act on the file they see.
        if (keepSelection && selected)
            selectPath(*selected);
        else if (!keepSelection || m_selectedIndex >= 0)
            m_selectedIndex = 0;
    }
    emit changed();
}

QCoro::Task<> SearchIndex::loadFullIndex()
{
    const QPointer<SearchIndex> self(this);
    const FullListing listing = m_fullListing;
    // Not the shared workers, which the application waits for when it quits: a listing may be slow.
    QFuture<QList<FileEntry>> future = m_copies.run([listing] { return listing(); });
    const QList<FileEntry> listed = co_await future;
    if (!self)
        co_return;
    m_fullIndex = uniquePreferring(listed, structureFiles());
    m_indexFileCount = listed.size();
    m_isLoadingFull = false;
    // Switching deep search on is a new search, which starts at the top; but a user who moved while
    // the listing ran keeps the file moved to.
    if (std::exchange(m_searchWhenFullArrives, false))
        search();
    else
        refreshResults();
}

void SearchIndex::moveUp()
{
    if (m_selectedIndex >= 1) {
        --m_selectedIndex;
        m_searchWhenFullArrives = false;
        forgetLostSelection();
        emit changed();
    }
}

void SearchIndex::moveDown()
{
    if (m_selectedIndex < shownList().size() - 1) {
        ++m_selectedIndex;
        m_searchWhenFullArrives = false;
        forgetLostSelection();
        emit changed();
    }
}

std::optional<FileLocation> SearchIndex::selectedPath() const
{
    const auto selected = selectedFile();
    return selected ? std::optional(selected->fullPath()) : std::nullopt;
}

void SearchIndex::selectPath(const FileLocation& path)
{
    const QList<FileEntry>& list = shownList();
    const auto found = std::find_if(list.cbegin(), list.cend(), [&](const FileEntry& entry) { return entry.fullPath() == path; });
    if (found != list.cend()) {
        m_selectedIndex = int(found - list.cbegin());
        return;
    }
    // No other file takes its place: the next key would act on a file the user never chose.
    m_selectedIndex = -1;
    m_notice = QString::fromUtf8(kSelectionGone);
}

void SearchIndex::forgetLostSelection()
{
    if (m_notice == QString::fromUtf8(kSelectionGone))
        m_notice.reset();
}

void SearchIndex::drillIntoFolder()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const auto selected = selectedFile();
    if (!selected)
        return;
    // Back must land on the result the user drilled from, not on the folder list's number: an
    // action on the selection after Back (Ctrl+D trashes at once) would otherwise hit another file.
    if (!m_folderPath)
        m_drilledFrom = selected->fullPath();

    QStringList pieces = selected->relativePath().split(QLatin1Char('/'));
    pieces.removeLast();
    const QString shownPath = pieces.join(QLatin1Char('/'));
    m_folderPath = shownPath.isEmpty() ? selected->parentFolder() : shownPath;
    m_notice.reset();
    const int listing = ++m_folderListing;

    const QByteArray nativeFile = FileNames::nativePath(selected->fullPath());
    const QByteArray nativeFolder = nativeFile.left(nativeFile.lastIndexOf('/'));
    // Any folder may lie on a mount that hangs, not only those below the remotes folder: each is
    // listed by a child process under a time limit, and the list stays empty until it comes.
    m_folderFiles.clear();
    emit changed();
    listFolder(*selected, nativeFolder, listing);
}

QList<FileEntry> SearchIndex::folderEntries(
    const FileEntry& selected, const QByteArray& folder, const QList<NativeFiles::FileItem>& items) const
{
    const QString folderText = FileNames::display(folder);
    QList<FileEntry> files;
    for (const NativeFiles::FileItem& item : items) {
        FileEntry entry = folderEntry(selected, folderText, folderText + QLatin1Char('/') + FileNames::display(item.name));
        entry.setFullPath(FileNames::fileUrl(folder + '/' + item.name));
        entry.modificationDate = item.modified.isValid() ? item.modified : FileDates::distantPast();
        // A file system that keeps no birth time dates the file by its last change, as the listers do.
        entry.creationDate = item.born.isValid() ? item.born : entry.modificationDate;
        entry.size = item.size;
        files.append(entry);
    }
    return files;
}

QCoro::Task<> SearchIndex::listFolder(FileEntry selected, QByteArray folder, int listing)
{
    const QPointer<SearchIndex> self(this);
    const bool remote = RemoteCopy::isBelowRemotes(folder, m_settings.settings().remotesPath);
    // The copies' threads: each listing ends at its time limit, and the scanner's workers stay free.
    QFuture<std::expected<QList<RemoteFolders::FolderItem>, QString>> listed
        = m_copies.run([folder, runner = &m_runner] { return RemoteFolders::listFolder(folder, *runner); });
    const auto items = co_await listed;
    if (!self || listing != m_folderListing || !m_folderPath)
        co_return;
    if (!items) {
        m_notice = remote ? items.error() : QString::fromUtf8(kFolderNotAnswering);
        emit changed();
        co_return;
    }
    showFolderFiles(folderEntries(selected, folder, *items), selected);
}

FileEntry SearchIndex::folderEntry(const FileEntry& selected, const QString& folder, const QString& path) const
{
    QString vaultPath = Paths::expandTilde(m_settings.settings().vaultPath);
    while (vaultPath.size() > 1 && vaultPath.endsWith(QLatin1Char('/')))
        vaultPath.chop(1);
    FileEntry entry;
    entry.id = QUuid::createUuid();
    entry.setFilename(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).normalized(QString::NormalizationForm_C));
    entry.setRelativePath(QString(path).replace((path.startsWith(vaultPath) ? vaultPath : folder) + QLatin1Char('/'), QString()));
    entry.setParentFolder(folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1));
    entry.source = selected.source;
    const auto labels = FileClassifier::classify(entry.filename(), entry.relativePath());
    entry.setFilenameDate(labels.filenameDate);
    entry.setDomain(labels.domain);
    entry.setFileType(labels.fileType);
    return entry;
}

void SearchIndex::showFolderFiles(QList<FileEntry> files, const FileEntry& selected)
{
    m_folderFiles = std::move(files);
    sortFolderFiles();

    m_selectedIndex = 0;
    for (qsizetype i = 0; i < m_folderFiles.size(); ++i) {
        if (m_folderFiles[i].fullPath() == selected.fullPath()) {
            m_selectedIndex = int(i);
            break;
        }
    }
    emit changed();
}

void SearchIndex::exitFolderMode()
{
    m_notice.reset();
    const bool wasInFolder = m_folderPath.has_value();
    m_folderPath.reset();
    m_folderFiles.clear();
    if (wasInFolder && m_drilledFrom)
        selectPath(*m_drilledFrom);
    m_drilledFrom.reset();
    setFolderSortByName(false);
}

void SearchIndex::sortFolderFiles()
{
    // The highlight stays on its file, not on its row.
    const std::optional<FileLocation> selected = m_folderPath ? selectedPath() : std::nullopt;
    if (m_folderSortByName) {
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(m_folderFiles.begin(), m_folderFiles.end(),
            [&](const FileEntry& a, const FileEntry& b) { return collator.compare(a.filename(), b.filename()) < 0; });
    } else {
        m_folderFiles = newestFirst(std::move(m_folderFiles));
    }
    if (selected)
        selectPath(*selected);
    emit changed();
}

void SearchIndex::removeFromCurrentList(const FileEntry& entry)
{
    const auto samePath = [&](const FileEntry& other) { return other.fullPath() == entry.fullPath(); };
    // The trash takes a while: the user may have moved on to another file meanwhile, which keeps
    // its highlight. The removed one's row goes to the file after it.
    const std::optional<FileLocation> selected = selectedPath();
    const bool removedSelected = selected && *selected == entry.fullPath();
    // Gone from the results too, also in folder mode: Back must not offer a file in the trash.
    if (m_folderPath)
        m_folderFiles.removeIf(samePath);
    m_results.removeIf(samePath);
    m_recentFiles.removeIf(samePath);
    if (m_fullIndex)
        m_fullIndex->removeIf(samePath);
    m_matcher.forget();
    const qsizetype count = shownList().size();
    if (selected && !removedSelected)
        selectPath(*selected);
    else if (m_selectedIndex >= count)
        m_selectedIndex = count > 0 ? int(count - 1) : 0;
    emit changed();
}

void SearchIndex::insertAtTop(const FileEntry& entry)
{
    m_results.prepend(entry);
    m_selectedIndex = 0;
    emit changed();
}

}  // namespace harkwell
