#include "capture/FolderWatcher.h"

#include "capture/FilenameNormaliser.h"
#include "foundation/HarkwellLog.h"
#include "platform/clock/LaunchMoment.h"
#include "platform/paths/Paths.h"

#include <QFileInfo>

#include <cstring>
#include <utility>

namespace harkwell {

namespace {
// A damaged ledger's index has no slice: what it does not look at is taken as new.
constexpr std::chrono::hours kNoSlice{24 * 365};

// Names for a log line: a first index of a big share can settle hundreds of thousands at once.
QString someOf(const QStringList& names)
{
    constexpr qsizetype kNamed = 20;
    if (names.size() <= kNamed)
        return names.join(QStringLiteral(", "));
    return names.first(kNamed).join(QStringLiteral(", ")) + QStringLiteral(" and %1 more").arg(names.size() - kNamed);
}
}  // namespace

FolderWatcher::FolderWatcher(
    WatchedFolder folder, CaptureStateStore& store, CaptureProbes probes, std::chrono::milliseconds callDeadline)
    : m_folder(std::move(folder)), m_store(store), m_calls(std::make_unique<FolderCalls>(probes.files, probes.stuckMounts,
                                                       probes.runner, location(), m_folder.displayName, callDeadline)),
      m_probes{*m_calls, probes.durations, probes.clock, probes.runner, probes.durationThreads, probes.stuckMounts},
      m_guards(m_probes)
{
}

QString FolderWatcher::location() const
{
    if (m_folder.id == QLatin1String(WatchedFolder::kVoiceMemosId))
        return CaptureAccess::voiceMemosUrl();
    return Paths::expandTilde(m_folder.path);
}

CaptureAccess::State FolderWatcher::accessState(QList<FolderEntry>* listed) const
{
    return CaptureAccess::check(location(), m_folder.effectiveExtensions(), m_folder.enabled, m_probes.files, listed);
}

std::optional<QList<FolderWatcher::Candidate>> FolderWatcher::candidateFiles(std::optional<QList<FolderEntry>> listing) const
{
    if (!listing) {
        QList<FolderEntry> listed;
        if (!accessState(&listed).isOk())
            return std::nullopt;
        listing = std::move(listed);
    }
    const QString folder = location();
    const QSet<QString> extensions = m_folder.effectiveExtensions();
    QList<Candidate> candidates;
    for (const FolderEntry& entry : *listing) {
        // A sub-folder named like audio would fail every copy and come back forever.
        if (!entry.isDirectory && extensions.contains(QFileInfo(entry.name).suffix().toLower()))
            candidates.append({entry.name, folder + QLatin1Char('/') + entry.name, entry.isSymbolicLink, entry.typeKnown});
    }
    return candidates;
}

std::optional<QDateTime> FolderWatcher::timestamp(const Candidate& file, const std::optional<QDateTime>& modified) const
{
    if (m_folder.normaliser == WatchedFolder::Normaliser::VoiceMemos) {
        if (const auto parsed = FilenameNormaliser::parse(file.name))
            return parsed->timestamp;
        return std::nullopt;
    }
    return modified;
}

int FolderWatcher::runInitialIndex()
{
    m_indexWhenAnswering = false;
    if (m_store.seenCount(m_folder.id) != 0)
        return 0;
    // Kept before anything is listed: a quit at any moment of this index leaves the next start this
    // launch to judge the files by, and what arrived since is new then too.
    if (!m_store.startedFromDamagedFile())
        m_store.beginIndex(m_folder.id, LaunchMoment::moment());
    QList<FolderEntry> listed;
    const CaptureAccess::State state = accessState(&listed);
    std::optional<QList<Candidate>> candidates;
    if (state.isOk())
        candidates = candidateFiles(std::move(listed));
    else if (state.kind() == CaptureAccess::State::Kind::Empty)
        candidates.emplace();  // readable and empty: indexed, so that whatever arrives later is new
    // What a hanging folder holds is unknown: indexed once it answers, or every file it held would
    // be taken as new then.
    m_indexWhenAnswering = !answering();
    if (m_indexWhenAnswering)
        return 0;

    if (m_store.startedFromDamagedFile()) {
        // What the damaged ledger held is lost, but not when it was last written: a file unchanged
        // since then was there for the first index or an earlier poll, and one changed later is new.
        const QDateTime written = m_store.damagedFileWritten();
        QMap<QString, QString> names{{QString::fromLatin1(CaptureStateStore::kIndexMarker), QString()}};
        const QList<Candidate> files = candidates.value_or(QList<Candidate>());
        // A file not looked up (no answer) is taken as new: a second copy, never a lost one.
        const QList<std::optional<FileStat>> looked
            = written.isValid() ? lookUpTimes(files, kNoSlice) : QList<std::optional<FileStat>>();
        for (qsizetype i = 0; i < looked.size(); ++i) {
            const std::optional<FileStat>& info = looked[i];
            if (!info || !info->modified.isValid() || info->modified > written)
                continue;
            const std::optional<QDateTime> time = timestamp(files[i], info->modified);
            names.insert(files[i].name, time ? FilenameNormaliser::canonicalId(*time) : QString());
        }
        m_store.markSeen(names, m_folder.id, m_probes.clock.now());
        const int existing = int(names.size()) - 1;
        HarkwellLog::log(QStringLiteral("[harkwell] capture: [") + m_folder.displayName
                         + QStringLiteral("] indexed after a damaged seen ledger: ") + QString::number(existing)
                         + QStringLiteral(" files from before its last write marked seen, newer ones are taken as new"));
        return existing;
    }

    if (!candidates)
        return 0;
    const QDateTime kept = m_store.unchecked(m_folder.id).launched;
    const QDateTime launched = kept.isValid() ? kept : LaunchMoment::moment();
    QMap<QString, QString> existing;
    QStringList unchecked;
    m_indexedExisting = 0;
    // Past the slice, or once the folder stops answering, the names are kept as not looked at yet,
    // on disk with this launch's moment: counted as seen meanwhile, and judged against this launch
    // at each later pass, after a restart too, so that a quit in the middle loses none of them.
    const bool looks = timesNeeded(launched);
    const QList<std::optional<FileStat>> looked
        = looks ? lookUpTimes(*candidates, kFirstIndexSlice) : QList<std::optional<FileStat>>();
    for (qsizetype i = 0; i < candidates->size(); ++i) {
        const Candidate& file = candidates->at(i);
        if (looks && i >= looked.size()) {
            unchecked.append(file.name);
            continue;
        }
        if (const std::optional<QString> id = looks ? existingId(file, looked[i], launched) : existingId(file)) {
            existing.insert(file.name, *id);
            ++m_indexedExisting;
        }
    }
    // One write for the whole folder: a write per file makes a big folder's first index quadratic.
    m_store.recordIndex(m_folder.id, existing, unchecked, launched, m_probes.clock.now());
    if (!unchecked.isEmpty()) {
        HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] initial index: %2 existing files marked seen, %3 more "
                                        "recorded to be looked at after each poll (a slow disk); the folder is watched "
                                        "meanwhile")
                             .arg(m_folder.displayName, QString::number(m_indexedExisting), QString::number(unchecked.size())));
        return m_indexedExisting + int(unchecked.size());
    }
    indexComplete(m_indexedExisting);
    return m_indexedExisting;
}

void FolderWatcher::carryOn(FolderWatcher& earlier)
{
    // The names still to be looked at are the ledger's, so they carry over by themselves.
    if (m_indexedExisting == 0)
        m_indexedExisting = earlier.m_indexedExisting;
    // The index runs again only for a folder whose ledger holds nothing yet.
    if (earlier.m_indexWhenAnswering && m_store.seenCount(m_folder.id) == 0)
        m_indexWhenAnswering = true;
}

qsizetype FolderWatcher::uncheckedCount() const { return m_store.unchecked(m_folder.id).names.size(); }

void FolderWatcher::indexComplete(int existing) const
{
    HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] initial index complete (%2 existing files marked seen)")
                         .arg(m_folder.displayName, QString::number(existing)));
}

bool FolderWatcher::timesNeeded(const QDateTime& launched) const
{
    // Where names hold the times and no launch moment asks whether a file is new, nothing is asked.
    return m_folder.normaliser != WatchedFolder::Normaliser::VoiceMemos || launched.isValid();
}

QList<std::optional<FileStat>> FolderWatcher::lookUpTimes(const QList<Candidate>& files, std::chrono::milliseconds budget) const
{
    if (files.isEmpty() || !answering())
        return {};
    QStringList names;
    names.reserve(files.size());
    for (const Candidate& file : files)
        names.append(file.name);
    // No answer says nothing about the files: none of them counts as looked at.
    return m_probes.files.lookUpIn(location(), names, budget, {}).value_or(QList<std::optional<FileStat>>());
}

bool FolderWatcher::arrivedSince(const QDateTime& modified, const QDateTime& launched)
{
    if (!launched.isValid() || !modified.isValid())
        return false;
    if (modified >= launched)
        return true;
    // A disk that keeps whole seconds dates a file written just after the launch in the launch's own
    // second, before it: counted new, a second copy at worst, never one lost.
    return modified.time().msec() == 0 && modified.toSecsSinceEpoch() == launched.toSecsSinceEpoch();
}

std::optional<QString> FolderWatcher::existingId(const Candidate& file) const
{
    const std::optional<QDateTime> time = timestamp(file, std::nullopt);
    return time ? FilenameNormaliser::canonicalId(*time) : QString();
}

std::optional<QString> FolderWatcher::existingId(
    const Candidate& file, const std::optional<FileStat>& looked, const QDateTime& launched) const
{
    // Gone since it was listed: nothing is recorded, and it is taken as new once it is back.
    if (!looked)
        return std::nullopt;
    const std::optional<QDateTime> modified
        = looked->modified.isValid() ? std::optional<QDateTime>(looked->modified) : std::nullopt;
    // A file changed since the launch arrived while the start was under way: new, not existing.
    if (modified && arrivedSince(*modified, launched))
        return std::nullopt;
    const std::optional<QDateTime> time = timestamp(file, modified);
    return time ? FilenameNormaliser::canonicalId(*time) : QString();
}

void FolderWatcher::checkUnchecked()
{
    const CaptureStateStore::Unchecked pending = m_store.unchecked(m_folder.id);
    if (pending.names.isEmpty())
        return;
    const QString folder = location();
    QList<Candidate> files;
    files.reserve(pending.names.size());
    for (const QString& name : pending.names)
        files.append(Candidate{name, folder + QLatin1Char('/') + name});
    // What is not looked at in the slice (or got no answer) stays for a later pass.
    const bool looks = timesNeeded(pending.launched);
    const QList<std::optional<FileStat>> looked = looks ? lookUpTimes(files, kIndexSlice) : QList<std::optional<FileStat>>();
    const qsizetype done = looks ? looked.size() : files.size();
    if (done == 0)
        return;
    QMap<QString, QString> existing;
    QStringList lookedAt;
    QStringList arrived;
    QStringList gone;
    for (qsizetype i = 0; i < done; ++i) {
        lookedAt.append(files[i].name);
        const std::optional<QString> id = looks ? existingId(files[i], looked[i], pending.launched) : existingId(files[i]);
        if (id)
            existing.insert(files[i].name, *id);
        else
            (looked[i] ? arrived : gone).append(files[i].name);
    }
    m_indexedExisting += int(existing.size());
    // Counted on disk: the index may have begun several starts ago.
    const int existingSoFar = pending.existing + int(existing.size());
    m_store.settleUnchecked(m_folder.id, existing, lookedAt, m_probes.clock.now());
    if (!arrived.isEmpty())
        HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] %2 changed since the launch: taken as new")
                             .arg(m_folder.displayName, someOf(arrived)));
    if (!gone.isEmpty())
        HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] %2 gone since the first index listed it: taken as new if it "
                                        "is back")
                             .arg(m_folder.displayName, someOf(gone)));
    if (done == files.size())
        indexComplete(existingSoFar);
}

void FolderWatcher::defer(const Candidate& file, const std::optional<FileStat>& seen, const QString& reason,
    CaptureBackoff::Wait wait, const QString& state) const
{
    if (m_store.oddFiles().found(m_folder.id, file.name, seen, state.isEmpty() ? reason : state, wait))
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture: [%1] deferring %2 (%3)").arg(m_folder.displayName, file.name, reason));
}

void FolderWatcher::deferGone(const Candidate& file) const
{
    defer(file, std::nullopt, QStringLiteral("gone from the folder; taken when it is back"), CaptureBackoff::Wait::None,
        QStringLiteral("gone"));
}

void FolderWatcher::ignoreLink(const Candidate& file) const
{
    if (m_store.oddFiles().found(
            m_folder.id, file.name, std::nullopt, QStringLiteral("symbolic link"), CaptureBackoff::Wait::None))
        HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] ignoring %2 (a symbolic link; links are not followed)")
                             .arg(m_folder.displayName, file.name));
}

void FolderWatcher::passOver(const Candidate& file, const QString& reason, const std::optional<FileStat>& asItWas) const
{
    HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] skipping %2 (%3)").arg(m_folder.displayName, file.name, reason));
    if (asItWas)
        m_store.hold(file.name, m_folder.id, CaptureStateStore::Taken::of(*asItWas));
    m_store.markSeen(file.name, QString(), m_folder.id, m_probes.clock.now());
    m_store.oddFiles().clear(m_folder.id, file.name);
}

std::optional<qint64> FolderWatcher::changedSinceTaken(const Candidate& file, OldLooks& looks)
{
    const std::optional<CaptureStateStore::SeenEntry> taken = m_store.entry(file.name, m_folder.id);
    if (!taken || !taken->size || m_store.isHeld(file.name, m_folder.id))
        return std::nullopt;
    // A file taken long ago may be someone's new recording under an old name (a recorder that
    // numbers its files from 1 again) as well: it is looked at too, but each costs a call, so on a
    // slow share the old ones take turns within the poll's share of work.
    const qint64 age = taken->firstSeen.msecsTo(m_probes.clock.now());
    if (age < 0 || age > std::chrono::milliseconds(kGrowthWindow).count()) {
        if (m_oldLooked.contains(file.name))
            return std::nullopt;
        if (looks.spent.elapsed() >= std::chrono::milliseconds(kOldLooks).count()) {
            looks.allLooked = false;
            return std::nullopt;
        }
        m_oldLooked.insert(file.name);
    }
    const std::optional<FileStat> now = m_probes.files.linkStat(file.path);
    if (!now || !now->isRegular)
        return std::nullopt;
    // An entry of an older build knows the size alone, or the size and time.
    const bool timeChanged = taken->modified.isValid() && now->modified.isValid()
                             && now->modified.toMSecsSinceEpoch() != taken->modified.toMSecsSinceEpoch();
    if (now->size != *taken->size || timeChanged)
        return taken->size;
    // Another file renamed over the name is another file, whatever its size and time. Only a local
    // disk keeps a file's number and change time: a share may number its files afresh at each
    // mount, or each look, and every file would be read again to tell.
    const bool sameDisk = taken->device && *taken->device == now->device;
    const bool otherFile = sameDisk
                           && ((taken->inode && *taken->inode != now->inode)
                               || (taken->changed.isValid() && now->changed.isValid()
                                   && now->changed.toMSecsSinceEpoch() != taken->changed.toMSecsSinceEpoch()));
    if (!otherFile || m_probes.files.asksAside(file.path))
        return std::nullopt;
    return taken->size;
}

// A file that passed the first guards, waiting out the quiet period.
struct FolderWatcher::Waiting {
    Candidate file;
    FileStat settled;                          // as last seen
    std::chrono::milliseconds quietBefore{0};  // quiet before it was first looked at (from its time)
    std::chrono::milliseconds quietFrom{0};    // monotonic moment of the last change seen
    std::optional<qint64> changedFrom;         // the size an earlier capture took
    // What changed last while it was looked at, for what is said of a file that never settled.
    enum class Change { None, Size, Time, File } lastChange = Change::None;
};

QString FolderWatcher::unsettledReason(const Waiting& file)
{
    switch (file.lastChange) {
    case Waiting::Change::Size:
        return QStringLiteral("size still changing");
    case Waiting::Change::Time:
        return QStringLiteral("modification time still changing");
    case Waiting::Change::File:
        return QStringLiteral("replaced by another file while it was looked at");
    case Waiting::Change::None:
        break;
    }
    return QStringLiteral("not yet quiet for %1 s").arg(CaptureGuards::kQuietPeriod.count());
}

QCoro::Task<QList<FolderWatcher::NewCapture>> FolderWatcher::poll(
    std::function<void(const NewCapture&)> handOver, std::optional<QList<FolderEntry>> listing)
{
    QList<NewCapture> found;
    if (m_indexWhenAnswering) {
        if (!answering())
            co_return found;
        runInitialIndex();
        if (m_indexWhenAnswering)
            co_return found;
        listing.reset();  // read before the index
    }
    const auto candidates = candidateFiles(std::move(listing));
    if (!candidates)
        co_return found;

    // Files that passed the first guards wait out the quiet period together: one pause for the
    // whole batch, so a thousand files dropped at once cost seconds, not a pause each.
    QList<Waiting> waiting;
    QSet<QString> listed;
    OldLooks looks;
    looks.spent.start();
    bool listedAll = true;
    for (const Candidate& file : *candidates) {
        if (!answering()) {
            listedAll = false;
            break;
        }
        listed.insert(file.name);
        if (std::optional<Waiting> first = firstLook(file, looks))
            waiting.append(std::move(*first));
    }
    // Every old file had its look in this turn: the next poll begins another.
    if (listedAll && looks.allLooked)
        m_oldLooked.clear();

    m_cutOffMidway = false;
    for (int recheck = 0; recheck < CaptureGuards::kMaxRechecks && !waiting.isEmpty() && answering(); ++recheck) {
        co_await m_probes.clock.sleep(CaptureGuards::kRecheckPause);
        const bool answered = co_await lookAgain(waiting, found, handOver);
        if (!answered) {
            m_cutOffMidway = !waiting.isEmpty();
            co_return found;  // the rest are looked at afresh once the folder answers
        }
    }
    if (!answering()) {
        m_cutOffMidway = !waiting.isEmpty();
        co_return found;  // a listing cut short says nothing about which files went
    }
    for (const Waiting& file : std::as_const(waiting))
        defer(file.file, file.settled, unsettledReason(file), CaptureBackoff::Wait::None, QStringLiteral("unsettled"));

    m_store.oddFiles().keepOnly(m_folder.id, listed);
    // After the new files: what arrived is never held up by what was there.
    checkUnchecked();
    co_return found;
}

std::optional<FolderWatcher::Waiting> FolderWatcher::firstLook(const Candidate& file, OldLooks& looks)
{
    std::optional<qint64> changedFrom;
    if (m_store.hasSeen(file.name, m_folder.id)) {
        changedFrom = changedSinceTaken(file, looks);
        if (!changedFrom)
            return std::nullopt;
    }

    // A link planted in a synced folder could lead to any private file: links are never
    // followed, and one that stays is said once.
    if (file.isSymbolicLink) {
        ignoreLink(file);
        return std::nullopt;
    }
    const QDateTime now = m_probes.clock.now();
    const std::expected<std::optional<FileStat>, NoAnswer> looked = m_probes.files.lookUp(file.path, false);
    // No answer says nothing about the file: it is looked at afresh once the folder answers.
    if (!looked)
        return std::nullopt;
    const std::optional<FileStat>& first = *looked;
    // Gone since the listing (renamed away for a moment, say): nothing to wait out, and it is taken
    // once it is back.
    if (!first) {
        deferGone(file);
        return std::nullopt;
    }
    // A sub-folder named like audio, which a listing of names alone could not tell: never a capture.
    if (first && first->isDirectory && !file.typeKnown)
        return std::nullopt;
    if (first && first->isSymbolicLink) {  // put in place of the file since the listing
        ignoreLink(file);
        return std::nullopt;
    }
    // A file that could not be taken as it stood is left alone until its back-off ends or it changes.
    if (m_store.oddFiles().waits(m_folder.id, file.name, first))
        return std::nullopt;
    if (!first->isRegular) {
        // A FIFO would hold the copy until some writer turned up; a device or a socket has no end.
        defer(file, first, QStringLiteral("not a regular file"));
        return std::nullopt;
    }
    if (first->links > 1) {
        // Its other name may be any file of the user's on the same disk, put here by whoever can
        // write into the folder: what harkwell would copy and send is that file.
        defer(file, first,
            QStringLiteral("one of %1 names of the same file; a file with other names is not taken").arg(first->links));
        return std::nullopt;
    }
    if (first->size == 0) {
        defer(file, first, QStringLiteral("0-byte file, sync in flight"));
        return std::nullopt;
    }
    // Found out here, before any pause: a file nobody may read would fail its copy at every try.
    if (const int error = m_probes.files.readError(file.path); error != 0) {
        if (!answering())
            return std::nullopt;
        defer(file, first, QStringLiteral("cannot read file: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
        return std::nullopt;
    }
    if (qtaNotYet(file, *first, now))
        return std::nullopt;

    // Quiet since its last write: a write sets the modification time to its own moment, so a
    // file unchanged since a time before now has been quiet since then. A time ahead of ours
    // (another machine's clock) says nothing, and then only what this poll sees counts.
    const qint64 sinceWrite = first->modified.isValid() ? first->modified.msecsTo(now) : 0;
    return Waiting{
        file, *first, std::chrono::milliseconds(std::max<qint64>(0, sinceWrite)), m_probes.clock.monotonic(), changedFrom};
}

bool FolderWatcher::qtaNotYet(const Candidate& file, const FileStat& first, const QDateTime& now) const
{
    if (QFileInfo(file.name).suffix().toLower() != QLatin1String("qta"))
        return false;
    const QFileInfo twin(
        QFileInfo(file.path).path() + QLatin1Char('/') + QFileInfo(file.name).completeBaseName() + QStringLiteral(".m4a"));
    if (m_probes.files.exists(twin.filePath())) {
        passOver(file, twin.fileName() + QStringLiteral(" is the canonical twin"));
        return true;
    }
    if (first.modified.isValid()) {
        const double age = double(first.modified.msecsTo(now)) / 1000.0;
        const double minimum = double(CaptureGuards::kQtaMinimumAge.count());
        if (age < minimum) {
            defer(file, first, QString::asprintf("young .qta (%.0fs < %.0fs), may still be recording", age, minimum),
                CaptureBackoff::Wait::None, QStringLiteral("young .qta"));
            return true;
        }
    }
    return false;
}

QCoro::Task<bool> FolderWatcher::lookAgain(
    QList<Waiting>& waiting, QList<NewCapture>& found, const std::function<void(const NewCapture&)>& handOver)
{
    QList<Waiting> still;
    for (Waiting& file : waiting) {
        if (!answering())
            co_return false;
        const std::expected<std::optional<FileStat>, NoAnswer> looked = m_probes.files.lookUp(file.file.path, false);
        if (!looked)
            co_return false;
        const std::optional<FileStat>& again = *looked;
        if (!again) {
            deferGone(file.file);
            continue;
        }
        if (!again->isRegular) {  // something else (a link) put in its place
            defer(
                file.file, again, QStringLiteral("replaced by something that is not a regular file"), CaptureBackoff::Wait::None);
            continue;
        }
        const std::chrono::milliseconds at = m_probes.clock.monotonic();
        if (!again->sameContentAs(file.settled) || !again->sameFileAs(file.settled)) {
            file.lastChange = again->size != file.settled.size           ? Waiting::Change::Size
                              : again->modified != file.settled.modified ? Waiting::Change::Time
                                                                         : Waiting::Change::File;
            file.settled = *again;
            file.quietBefore = std::chrono::milliseconds::zero();
            file.quietFrom = at;
            still.append(file);
            continue;
        }
        if (file.quietBefore + (at - file.quietFrom) < CaptureGuards::kQuietPeriod) {
            still.append(file);
            continue;
        }
        // Handed on as soon as it is found quiet, not once the whole batch is.
        if (std::optional<NewCapture> capture = co_await take(file.file, file.settled, file.changedFrom)) {
            found.append(*capture);
            if (handOver)
                handOver(found.last());
        } else if (!answering()) {
            co_return false;
        }
    }
    waiting = std::move(still);
    co_return true;
}

QCoro::Task<std::optional<FolderWatcher::NewCapture>> FolderWatcher::take(
    Candidate file, FileStat settled, std::optional<qint64> changedFrom)
{
    if (const std::optional<double> seconds = co_await m_guards.duration(file.path);
        seconds && *seconds < CaptureGuards::kShortestDuration) {
        // Kept as it was: a recording whose first moments sat still past the quiet period is looked
        // at again once it grows, as a taken file is.
        passOver(file, QString::asprintf("audio too short (%.2fs < %.2fs)", *seconds, CaptureGuards::kShortestDuration), settled);
        co_return std::nullopt;
    }

    std::optional<QDateTime> time;
    if (m_folder.normaliser == WatchedFolder::Normaliser::VoiceMemos) {
        time = timestamp(file, std::nullopt);
        if (!time) {
            HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] unparseable name, marking seen: %2")
                                 .arg(m_folder.displayName, file.name));
            m_store.markSeen(file.name, QString(), m_folder.id, m_probes.clock.now());
            m_store.oddFiles().clear(m_folder.id, file.name);
            co_return std::nullopt;
        }
    } else {
        // The time is the file's own: a file that cannot be looked at now says nothing of its time,
        // and is never marked seen for it.
        const std::expected<std::optional<FileStat>, NoAnswer> looked = m_probes.files.lookUp(file.path, false);
        if (!looked)
            co_return std::nullopt;  // looked at afresh once the folder answers
        if (!*looked || !(*looked)->isRegular) {
            deferGone(file);
            co_return std::nullopt;
        }
        if ((*looked)->modified.isValid())
            time = (*looked)->modified;
        if (!time) {
            defer(file, *looked, QStringLiteral("its time cannot be read"));
            co_return std::nullopt;
        }
    }

    const QString id = FilenameNormaliser::canonicalId(*time);
    std::optional<QString> replaces;
    if (changedFrom) {
        const std::optional<CaptureStateStore::SeenEntry> earlier = m_store.entry(file.name, m_folder.id);
        if (earlier && !earlier->canonicalId.isEmpty())
            replaces = earlier->canonicalId;
        HarkwellLog::log(
            replaces ? QStringLiteral("[harkwell] capture: [%1] %2 changed after it was taken (%3 -> %4 bytes); "
                                      "looking at it beside the earlier capture %5")
                           .arg(m_folder.displayName, file.name, QString::number(*changedFrom), QString::number(settled.size),
                               *replaces)
                     : QStringLiteral("[harkwell] capture: [%1] %2 changed after it was passed over (%3 -> %4 "
                                      "bytes); looking at it again")
                           .arg(m_folder.displayName, file.name, QString::number(*changedFrom), QString::number(settled.size)));
    }
    // Held, not recorded: the taker records it once its copy and note exist. A folder watched
    // without an index (added while running) is marked indexed now, so that a restart before
    // then does not index this file away as existing.
    if (m_store.seenCount(m_folder.id) == 0)
        m_store.markIndexed(m_folder.id, m_probes.clock.now());
    m_store.hold(file.name, m_folder.id, CaptureStateStore::Taken::of(settled));
    m_store.oddFiles().clear(m_folder.id, file.name);
    // A file taken before is said once what it holds is known (the same bytes, a continuation, another
    // recording), by whoever looks at it beside the earlier capture.
    if (!replaces)
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture: [%1] new file -- %2 -> %3").arg(m_folder.displayName, file.name, id));
    co_return NewCapture{QUrl::fromLocalFile(file.path), id, *time, m_folder.id, settled, replaces};
}

}  // namespace harkwell
