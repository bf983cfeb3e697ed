#include "vault/RecentFileListing.h"

#include "foundation/SharedOptionalPool.h"
#include "platform/files/FileNames.h"
#include "platform/files/FrozenMounts.h"
#include "platform/limits/ProcessLimits.h"
#include "platform/memory/LargePages.h"
#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadName.h"
#include "platform/walk/WatchShortage.h"
#include "vault/FileClassifier.h"
#include "vault/ListedPaths.h"
#include "vault/ListingMemory.h"
#include "vault/PackedTexts.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>
#include <QtCore/qarraydatapointer.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace harkwell {

namespace {

WalkRules recentFileRules(const QDateTime& since, const QSet<QString>& includeExtensions, const QStringList& excludeDirs)
{
    WalkRules rules;
    rules.prunedNames = QSet<QString>(excludeDirs.begin(), excludeDirs.end());
    rules.skipHidden = true;
    rules.extensions = includeExtensions;
    rules.modifiedSince = since;
    return rules;
}

// A frozen mount below the root is left out of the walk by its path, before the walk opens it.
void leaveOutFrozenMounts(WalkRules& rules, const QString& root, StuckMounts& stuck, ProcessRunner& runner)
{
    rules.prunedPaths += FrozenMounts::below(root, rules.prunedNames, rules.skipHidden, stuck, runner);
}

// A file born at or before one day after the epoch has no real birth time; its modification stands in.
constexpr qint64 kBirthFloorMs = 86'400'000;

// A random (version 4) id without a system call or a shared lock per entry (per-thread: each thread
// draws from a generator of its own, seeded from the system's).
QUuid newId()
{
    thread_local QRandomGenerator generator = [] {
        quint32 seed[8];
        QRandomGenerator::system()->fillRange(seed);
        return QRandomGenerator(seed, 8);
    }();
    quint32 words[4];
    generator.fillRange(words);
    char bytes[16];
    std::memcpy(bytes, words, sizeof bytes);
    bytes[6] = char((bytes[6] & 0x0F) | 0x40);
    bytes[8] = char((bytes[8] & 0x3F) | 0x80);
    return QUuid::fromRfc4122(QByteArrayView(bytes, sizeof bytes));
}

bool isAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// Whether a path's text is the one the walk's bytes decode to. Plain ASCII, nearly every path, is
// compared in place; only where both hold other characters is the rest decoded.
bool sameText(const QString& text, QByteArrayView bytes)
{
    const QChar* const chars = text.constData();
    const qsizetype common = std::min(text.size(), bytes.size());
    qsizetype at = 0;
    while (at < common && chars[at].unicode() < 0x80 && chars[at].unicode() == quint8(bytes[at]))
        ++at;
    if (at == common)
        return text.size() == bytes.size();
    if (chars[at].unicode() < 0x80 || quint8(bytes[at]) < 0x80)
        return false;
    return FileNames::isValidUtf8(bytes) && QStringView(text).sliced(at) == QString::fromUtf8(bytes.sliced(at));
}

// Builds the entries of one listing; entries of one folder share their folder's name.
class EntryBuilder {
public:
    EntryBuilder(const QString& root, FileEntry::Source source, bool vaultDates)
        : m_root(root), m_rootBytes(QFile::encodeName(root)), m_rootName(ListedPaths::lastComponent(root)), m_source(source),
          m_vaultDates(vaultDates)
    {
        while (m_rootBytes.endsWith('/'))
            m_rootBytes.chop(1);
        m_rootValid = FileNames::isValidUtf8(m_rootBytes);
        m_rootText = QString::fromUtf8(m_rootBytes);
        m_rootLocation = FileLocation(m_rootText, QString());
    }

    // A builder for another thread, with texts of its own: every entry it builds copies them, and
    // copies of one text made on several threads at once all count its holders in one place.
    EntryBuilder forAnotherThread() const
    {
        return EntryBuilder(QString(m_root.constData(), m_root.size()), m_source, m_vaultDates);
    }

    // An entry built before (by another listing, or read from the scan cache), whose path the
    // caller found to be `file`'s, that this builder would build again for `file` but for its id:
    // listed below this root, with the same dates.
    bool wouldBuild(const FileEntry& entry, const WalkedFile& file) const
    {
        if (entry.source != m_source || !m_rootValid || !entry.isListedBelow(m_rootText))
            return false;
        const qint64 modified = file.modifiedMs;
        if (m_vaultDates) {
            const qint64 born = file.bornMs && *file.bornMs > kBirthFloorMs ? *file.bornMs : modified;
            return entry.creationDate == QDateTime::fromMSecsSinceEpoch(born, Qt::UTC)
                   && entry.modificationDate == QDateTime::fromMSecsSinceEpoch(modified > 0 ? modified : born, Qt::UTC);
        }
        const QDateTime date = QDateTime::fromMSecsSinceEpoch(modified, Qt::UTC);
        return entry.creationDate == date && entry.modificationDate == date;
    }

    FileEntry build(const WalkedFile& file)
    {
        FileEntry entry;
        entry.id = newId();
        const qsizetype slash = file.relative.lastIndexOf('/');
        const QByteArrayView folder = slash < 0 ? QByteArrayView() : file.relative.first(slash);
        if (!m_place || folder != m_folder) {
            m_folder = folder.toByteArray();
            m_folderText = QString::fromUtf8(folder);
            // The walk gives no empty part, so the folder's name is all after its last "/".
            m_place = FileEntry::Place(m_rootLocation,
                slash < 0 ? m_rootName : m_folderText.sliced(m_folderText.lastIndexOf(QLatin1Char('/')) + 1), m_folderText);
        }
        const QString name = m_paths.fromUtf8(file.relative.sliced(slash + 1));
        entry.setListed(name, *m_place);
        if (!isAscii(name))
            entry.setFilename(name.normalized(QString::NormalizationForm_C));
        // The whole path for the classifier, put together where the last one was.
        m_path.resize(0);
        if (slash >= 0)
            m_path.append(m_folderText).append(QLatin1Char('/'));
        m_path.append(name);
        entry.size = 0;
        // A path that is no valid UTF-8 keeps its bytes in the URL's escapes.
        if (!m_rootValid || !FileNames::isValidUtf8(file.relative))
            entry.setFullPath(FileLocation(FileNames::fileUrl(m_rootBytes + '/' + file.relative.toByteArray())));
        entry.source = m_source;
        const auto classification = FileClassifier::classify(entry.filename(), m_path, m_days);
        entry.setLabels(m_labels.labels(classification.filenameDate, classification.domain, classification.fileType));
        const QDateTime modified = file.modified();
        if (m_vaultDates) {
            entry.creationDate
                = file.bornMs && *file.bornMs > kBirthFloorMs ? QDateTime::fromMSecsSinceEpoch(*file.bornMs, Qt::UTC) : modified;
            entry.modificationDate = file.modifiedMs > 0 ? modified : entry.creationDate;
        } else {
            entry.creationDate = modified;
            entry.modificationDate = modified;
        }
        return entry;
    }

private:
    QString m_root;
    QByteArray m_rootBytes;
    QString m_rootText;
    FileLocation m_rootLocation;  // every local entry's location shares its folder
    bool m_rootValid = false;
    QString m_rootName;
    FileEntry::Source m_source;
    bool m_vaultDates;
    QByteArray m_folder;  // of the last file built, below the root
    QString m_folderText;
    std::optional<FileEntry::Place> m_place;  // of the files of m_folder
    QString m_path;
    FileClassifier::DayStarts m_days;
    PackedTexts m_paths;
    SharedOptionalPool m_labels;
};

// Fills `count` entries by `fill(builder, from, to)`: on a few threads when there are many, each
// with a builder of its own, since building an entry costs about as much as asking the disk for it.
template <typename Fill> void fillAside(qsizetype count, const EntryBuilder& builder, Fill fill)
{
    constexpr qsizetype kEntriesPerThread = 4096;
    const qsizetype threads = std::min<qsizetype>(
        {qsizetype(ProcessLimits::usableProcessors()), 8, std::max<qsizetype>(1, count / kEntriesPerThread)});
    std::vector<std::thread> aside;
    std::vector<EntryBuilder> builders;
    builders.reserve(size_t(threads));
    for (qsizetype index = 0; index < threads; ++index)
        builders.push_back(builder.forAnotherThread());
    qsizetype from = 0;
    for (qsizetype index = 1; index < threads; ++index) {
        const qsizetype to = count * index / threads;
        try {
            aside.emplace_back([&fill, &builders, index, from, to] {
                ThreadName::set("hw.vault.build");
                fill(builders[size_t(index)], from, to);
            });
        } catch (const std::system_error&) {
            fill(builders[size_t(index)], from, to);
        }
        from = to;
    }
    fill(builders.front(), from, count);
    for (std::thread& thread : aside)
        thread.join();
}

// For each of the walk's files, the offered entry it would only build again, or -1. Both lists are
// in the walk's order, so they are gone through side by side: a file added or gone since costs a
// short look ahead, not a search.
std::vector<qsizetype> takenOver(
    const std::vector<WalkedFile>& files, const EntryBuilder& builder, const QList<FileEntry>& offered)
{
    if (offered.isEmpty())
        return {};
    constexpr qsizetype kLookAhead = 512;
    std::vector<qsizetype> taken(files.size(), -1);
    qsizetype next = 0;
    for (size_t index = 0; index < files.size() && next < offered.size(); ++index) {
        const WalkedFile& file = files[index];
        const qsizetype end = std::min(offered.size(), next + kLookAhead);
        for (qsizetype at = next; at < end; ++at) {
            if (!sameText(offered.at(at).relativePath(), file.relative))
                continue;
            if (file.previous < 0 && builder.wouldBuild(offered.at(at), file))
                taken[index] = at;
            next = at + 1;
            break;
        }
    }
    return taken;
}

// Whether every file was taken over from the offered entry at its own place.
bool takenInPlace(const std::vector<qsizetype>& taken)
{
    for (size_t index = 0; index < taken.size(); ++index)
        if (taken[index] != qsizetype(index))
            return false;
    return true;
}

// Whether every file stands where it stood in the last listing, with its times unmoved.
bool unmovedInPlace(const std::vector<WalkedFile>& files)
{
    for (size_t index = 0; index < files.size(); ++index)
        if (files[index].previous != qsizetype(index))
            return false;
    return true;
}

// Where a listing's entries may come from besides the builder.
struct Reusable {
    const QList<FileEntry>& previous;  // the last listing, by WalkedFile::previous
    const QList<FileEntry>& offered;   // the list on show, by takenOver's answer
    const std::vector<qsizetype>& taken;
};

// `rebuilt` learns how many entries were built rather than reused.
QList<FileEntry> buildEntries(
    const std::vector<WalkedFile>& files, const EntryBuilder& builder, const Reusable& reusable, qsizetype& rebuilt)
{
    const qsizetype count = qsizetype(files.size());
    // The entries are made in place on the builders' threads, not first made empty on this one:
    // the list's pages are then first touched in parallel, and on a virtual machine a page's first
    // touch can cost ten microseconds (a hundred thousand entries take 18 MB).
    QArrayDataPointer<FileEntry> storage(QTypedArrayData<FileEntry>::allocate(count));
    FileEntry* const out = storage.data();
    LargePages::prefer(out, size_t(count) * sizeof(FileEntry));
    std::atomic<qsizetype> built = 0;
    fillAside(count, builder, [&](EntryBuilder& own, qsizetype from, qsizetype to) {
        qsizetype made = 0;
        for (qsizetype index = from; index < to; ++index) {
            const WalkedFile& file = files[size_t(index)];
            if (file.previous >= 0 && file.previous < reusable.previous.size()) {
                new (out + index) FileEntry(reusable.previous.at(file.previous));
            } else if (const qsizetype at = reusable.taken.empty() ? -1 : reusable.taken[size_t(index)]; at >= 0) {
                new (out + index) FileEntry(reusable.offered.at(at));
            } else {
                ++made;
                new (out + index) FileEntry(own.build(file));
            }
        }
        built += made;
    });
    storage.size = count;
    rebuilt = built;
    return QList<FileEntry>(std::move(storage));
}

// The walk's files as entries: the previous listing's entry where the walk found a file's times
// unmoved, else built. When every file was reused, in the same order, the memory's list itself is
// handed back.
QList<FileEntry> entriesFor(const std::vector<WalkedFile>& files, const EntryBuilder& builder, ListingMemory* memory)
{
    const qsizetype count = qsizetype(files.size());
    // The entries offered in place of a memory of its own are for this listing alone.
    QList<FileEntry> offered;
    if (memory) {
        if (memory->entries.isEmpty())
            offered = std::move(memory->offered);
        memory->offered = {};
    }
    const std::vector<qsizetype> taken = takenOver(files, builder, offered);
    if (!offered.isEmpty() && count == offered.size()) {
        // Every file where the list on show has it, as it was: that list stands as it is.
        if (takenInPlace(taken)) {
            memory->rebuilt = 0;
            memory->entries = offered;
            return offered;
        }
    }
    if (memory) {
        // Every file where it was, with its times unmoved: the last list stands as it is.
        if (count == memory->entries.size() && unmovedInPlace(files)) {
            memory->rebuilt = 0;
            return memory->entries;
        }
    }
    const QList<FileEntry> previous = memory ? memory->entries : QList<FileEntry>();
    if (count == 0) {
        if (memory) {
            memory->rebuilt = 0;
            memory->entries = {};
        }
        return {};
    }
    qsizetype rebuilt = 0;
    QList<FileEntry> entries = buildEntries(files, builder, {previous, offered, taken}, rebuilt);
    if (memory) {
        memory->rebuilt = rebuilt;
        memory->entries = entries;
    }
    return entries;
}

// The last listing as it stands, when nothing changed since it: the very list, not a rebuilt one.
ListedFiles unchanged(ListingMemory& memory)
{
    memory.rebuilt = 0;
    return ListedFiles(memory.entries, true);
}

// Runs `list` with the memory when no other listing holds it, else without.
template <typename List> auto withMemory(ListingMemory* memory, const QString& root, List list)
{
    if (!memory)
        return list(nullptr);
    std::unique_lock lock(memory->busy, std::try_to_lock);
    if (!lock.owns_lock())
        return list(nullptr);
    if (memory->root != root) {
        memory->forget();
        memory->root = root;
    }
    return list(memory);
}

// Names each folder the walk could not read, once while it stays unreadable: a listing runs every
// few minutes, and the log would otherwise say the same at every one. Whether the listing is whole
// as far as it can be: not cut by its deadline, and every folder it could not read already
// unreadable last time, its entries kept from then. A folder that stays unreadable (one its owner
// keeps to itself) then holds back one listing, not every listing after it.
bool noteUnreadable(const WalkResult& walked, ListingMemory* memory)
{
    bool settled = true;
    for (const QString& folder : walked.unreadable)
        if (!memory || !memory->unreadable.contains(folder)) {
            SystemLog::write(QStringLiteral("[harkwell] find: cannot read %1").arg(folder));
            settled = false;
        }
    if (memory)
        memory->unreadable = walked.unreadable;
    return settled && !walked.stoppedAtDeadline;
}

}  // namespace

std::expected<ListedFiles, WalkError> RecentFileListing::scanVault(const QString& vaultPath, const QDateTime& since,
    const QSet<QString>& includeExtensions, const QStringList& excludeDirs, StuckMounts& stuck, Clock& clock,
    ProcessRunner& runner, ListingMemory* memory)
{
    const auto answering = answeringRoot(vaultPath, stuck, runner);
    if (!answering)
        return std::unexpected(answering.error());
    const QString& root = *answering;
    return withMemory(memory, root, [&](ListingMemory* held) -> std::expected<ListedFiles, WalkError> {
        WalkRules rules = recentFileRules(since, includeExtensions, excludeDirs);
        leaveOutFrozenMounts(rules, root, stuck, runner);
        if (held && TreeWalk::unchangedSinceLastWalk(root, rules, held->walk)) {
            SystemLog::write(QStringLiteral("[harkwell] vault find returned %1 files").arg(held->entries.size()));
            SystemLog::write(QStringLiteral("[harkwell] parsed %1 vault files").arg(held->entries.size()));
            return unchanged(*held);
        }
        const auto walked = TreeWalk::walk(root, rules, clock, kVaultLimit, held ? &held->walk : nullptr);
        if (!walked) {
            SystemLog::write(QStringLiteral("[harkwell] vault find: no output"));
            return std::unexpected(walked.error());
        }
        if (walked->stoppedAtDeadline)
            SystemLog::write(QStringLiteral("[harkwell] vault find timed out"));
        const bool whole = noteUnreadable(*walked, held);
        if (held && held->watchShortage)
            held->watchShortage->check(QFile::encodeName(root), held->walk);
        SystemLog::write(QStringLiteral("[harkwell] vault find returned %1 files").arg(walked->files.size()));
        EntryBuilder builder(root, FileEntry::Source::Vault, true);
        QList<FileEntry> entries = entriesFor(walked->files, builder, held);
        SystemLog::write(QStringLiteral("[harkwell] parsed %1 vault files").arg(entries.size()));
        return ListedFiles(std::move(entries), whole);
    });
}

std::expected<ListedFiles, WalkError> RecentFileListing::scanWorkspace(const QString& path,
    [[maybe_unused]] const QString& relativeTo, const QDateTime& since, const QSet<QString>& includeExtensions,
    const QStringList& excludeDirs, FileEntry::Source source, const QStringList& excludeFolders, StuckMounts& stuck, Clock& clock,
    ProcessRunner& runner, ListingMemory* memory)
{
    const auto answering = answeringRoot(path, stuck, runner);
    if (!answering)
        return std::unexpected(answering.error());
    const QString& root = *answering;
    return withMemory(memory, root, [&](ListingMemory* held) -> std::expected<ListedFiles, WalkError> {
        WalkRules rules = recentFileRules(since, includeExtensions, excludeDirs);
        rules.maxFiles = kWorkspaceCap;
        rules.prunedFolders = excludeFolders;
        leaveOutFrozenMounts(rules, root, stuck, runner);
        if (held && TreeWalk::unchangedSinceLastWalk(root, rules, held->walk)) {
            SystemLog::write(QStringLiteral("[harkwell] find returned %1 lines for %2").arg(held->entries.size()).arg(path));
            return unchanged(*held);
        }
        const auto walked = TreeWalk::walk(root, rules, clock, kWorkspaceLimit, held ? &held->walk : nullptr);
        const qsizetype count = walked ? qsizetype(walked->files.size()) : 0;
        SystemLog::write(QStringLiteral("[harkwell] find returned %1 lines for %2").arg(count).arg(path));
        if (!walked)
            return std::unexpected(walked.error());
        if (walked->stoppedAtDeadline)
            SystemLog::write(QStringLiteral("[harkwell] find timed out for %1").arg(path));
        const bool whole = noteUnreadable(*walked, held);
        if (held && held->watchShortage)
            held->watchShortage->check(QFile::encodeName(root), held->walk);
        EntryBuilder builder(root, source, false);
        return ListedFiles(entriesFor(walked->files, builder, held), whole);
    });
}

std::expected<QString, WalkError> RecentFileListing::answeringRoot(const QString& path, StuckMounts& stuck, ProcessRunner& runner)
{
    if (!FrozenMounts::isFrozen(path, stuck, runner))
        return resolveSymlink(path);
    SystemLog::write(QStringLiteral("[harkwell] find: no answer from %1").arg(path));
    return std::unexpected(WalkError{QStringLiteral("The disk the folder %1 is on doesn’t answer.").arg(path), true});
}

QString RecentFileListing::resolveSymlink(const QString& path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const QFileInfo info(trimmed);
    if (!info.isSymLink())
        return path;
    const QString target = info.symLinkTarget();
    return target.isEmpty() ? path : target;
}

}  // namespace harkwell
