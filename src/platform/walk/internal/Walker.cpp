#include "platform/walk/internal/Walker.h"

#include "platform/files/FileNames.h"
#include "platform/memory/HeapRelease.h"
#include "platform/memory/LargePages.h"
#include "platform/walk/internal/MountRead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace harkwell::walk {

namespace {

// The file's path below the root, in the walk's path store, with the offset of its name.
void storePath(PendingFile& pending, PathStore& paths, const QByteArray& relative, QByteArrayView name)
{
    const qsizetype nameAt = relative.isEmpty() ? 0 : relative.size() + 1;
    char* const path = paths.reserve(size_t(nameAt + name.size()));
    if (nameAt > 0) {
        std::memcpy(path, relative.constData(), size_t(relative.size()));
        path[relative.size()] = '/';
    }
    std::memcpy(path + nameAt, name.data(), size_t(name.size()));
    pending.nameAt = quint32(nameAt);
    pending.file.relative = QByteArrayView(path, nameAt + name.size());
}

// The file's times as far as they are known without asking the disk: from its own statx
// (`info`, when it had one), from the memory when the folder's record stands or was just read,
// or else still to be asked.
void startTimes(PendingFile& pending, const WalkMemory::Child& child, const struct statx* info, bool trusted, bool fresh)
{
    if (info) {
        pending.fresh = true;
        pending.found = S_ISREG(info->stx_mode);
        pending.file.modifiedMs = FolderReads::msecsOf(info->stx_mtime);
        pending.file.bornMs
            = (info->stx_mask & STATX_BTIME) ? std::optional(FolderReads::msecsOf(info->stx_btime)) : std::nullopt;
    } else if ((trusted || fresh) && child.statted) {
        pending.file.modifiedMs = child.modifiedMs;
        pending.file.bornMs = child.born();
        pending.fresh = fresh;
        pending.asked = fresh;
    } else {
        pending.ask = true;
    }
}

}  // namespace

Walker::Walker(const WalkRules& rules, Clock& clock, std::optional<std::chrono::milliseconds> deadline, WalkMemory* memory,
    WalkShares shares)
    : m_rules(rules), m_selection(rules), m_bounds(rules), m_clock(clock), m_memory(memory), m_shares(shares),
      m_askers(shares.waitingBatches)
{
    m_deadlineMs = deadline ? std::optional(qint64(deadline->count())) : std::nullopt;
    m_sinceMs = rules.modifiedSince.isValid() ? std::optional(rules.modifiedSince.toMSecsSinceEpoch()) : std::nullopt;
    if (memory) {
        m_startSec = clock.msecsSinceEpoch() / 1000;
        m_previousWalk = memory->m_walks;
        m_firstWalk = memory->m_folders.empty();
        m_thisWalk = ++memory->m_walks;
        m_turn = ++memory->m_turns;
        reserveFiles(memory->m_lastFiles);
    }
    // A capped walk stops at its cap, which it knows only by asking each file in turn.
    m_mayAskAside = !rules.maxFiles;
}

void Walker::walk(int root, const QByteArray& rootPath, const QByteArray& givenPath)
{
    m_root = std::make_shared<FolderFd>(root, true);
    m_bounds.setRoot(m_rules, rootPath, givenPath);
    m_path.clear();
    enterFolder(m_root, 1);
    while (!m_frames.empty()) {
        Frame& frame = m_frames.back();
        if (m_done || frame.next >= frame.folder->children.size()) {
            leaveFolder();
            continue;
        }
        // Once the readers have read all there is, what is left is the walk's own bookkeeping.
        if (!m_gathered && m_deadlineMs && m_clock.monotonic().count() >= *m_deadlineMs) {
            m_result.stoppedAtDeadline = true;
            m_done = true;
            continue;
        }
        WalkMemory::Child& child = frame.folder->children[frame.next++];
        visit(child);
    }
}

WalkResult Walker::take()
{
    m_askers.finish();
    reserveFiles(m_pending.size());
    m_pending.forEach([this](PendingFile& pending) {
        if (m_rules.maxFiles && qsizetype(m_result.files.size()) >= *m_rules.maxFiles)
            return false;
        list(pending);
        return true;
    });
    m_result.pathBlocks = m_paths.take();
    m_result.threadsStarted = m_askers.threads() + m_readAhead.threads();
    m_readAhead.stop();
    return std::move(m_result);
}

void Walker::enterFolder(std::shared_ptr<FolderFd> handle, int depth, qsizetype nameAt)
{
    Frame& frame = m_frames.emplace_back();
    frame.pathSize = m_path.size();
    frame.nameAt = nameAt;
    frame.depth = depth;
    frame.serial = ++m_serial;
    const size_t index = m_frames.size() - 1;
    if (handle)
        setHandle(index, std::move(handle));
    if (!fillFrame(index))
        dropFrame();
}

bool Walker::fillFrame(size_t index)
{
    const QByteArray& relative = m_path;
    if (m_bounds.isPrunedPath(relative))
        return false;
    WalkMemory::Folder* remembered = nullptr;
    if (m_memory && relative.size() <= FolderReads::kLongestPath) {
        remembered = &m_memory->m_folders[relative];
        remembered->seen = true;
        if (remembered->watch >= 0 && !remembered->dirty) {
            if (m_bounds.isPruned({remembered->device, remembered->inode}))
                return forgetPruned(remembered);
            ++m_result.foldersReused;
            useFolder(index, remembered, true, false);
            return true;
        }
    }

    std::optional<ReadAhead::Folder> ahead;
    if (const std::optional<bool> ended = takeAhead(index, remembered, ahead))
        return *ended;
    // A folder read ahead is opened again only if something in it is left to ask.
    const int fd = ahead ? -1 : frameFd(index);
    if (!ahead && fd < 0) {
        const int code = errno;
        return FolderReads::isGone(code) ? false : keepRemembered(index, remembered, &code);
    }
    const bool fresh = ahead && ahead->timesAsked;
    struct statx self { };
    bool known = false;
    if (ahead) {
        known = ahead->known;
        self = ahead->self;
    } else {
        known = (remembered || !m_bounds.prunedFolders().empty())
                && ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_INO, &self) == 0;
    }
    const FolderId id{known ? quint64(makedev(self.stx_dev_major, self.stx_dev_minor)) : 0, known ? quint64(self.stx_ino) : 0};
    if (known && m_bounds.isPruned(id))
        return forgetPruned(remembered);
    if (!remembered) {
        auto read = std::make_unique<WalkMemory::Folder>();
        if (!readNames(ahead, fd, *read)) {
            const int code = errno;
            return FolderReads::isGone(code) ? false : keepRemembered(index, nullptr, &code);
        }
        ++m_result.foldersRead;
        Frame& frame = m_frames[index];
        frame.own = std::move(read);
        useFolder(index, frame.own.get(), false, fresh);
        if (!fresh)
            readAheadOf(index, 0);
        gatherAhead();
        return true;
    }
    return fillRemembered(index, *remembered, ahead, fd, id, self, known);
}

std::optional<bool> Walker::takeAhead(size_t index, WalkMemory::Folder* remembered, std::optional<ReadAhead::Folder>& ahead)
{
    const QByteArray& relative = m_path;
    // Readers are never asked for a folder with a path too long to open in one call, nor for
    // one inside a mount.
    {
        Frame& frame = m_frames[index];
        const bool inMount = index > 0 && m_frames[index - 1].guarded;
        if (inMount || m_bounds.isMountPoint(relative)) {
            frame.guarded = true;
            frame.mountEnd = inMount ? m_frames[index - 1].mountEnd : relative.size();
        }
    }
    if (m_frames[index].guarded && m_cutShort) {
        m_done = true;
        return keepRemembered(index, remembered, nullptr);
    }
    if (m_frames[index].guarded) {
        bool answered = true;
        ahead = readMount(index, answered);
        if (!answered) {
            if (!(index > 0 && m_frames[index - 1].hole))
                m_result.unreadable.append(FileNames::display(relative) + QStringLiteral(": not answering"));
            return keepRemembered(index, remembered, nullptr);
        }
    } else if (m_readAhead.running() && relative.size() <= FolderReads::kLongestPath) {
        ahead = m_readAhead.take(relative, m_clock, m_deadlineMs);
    }
    if (m_cutShort && (!ahead || !ahead->timesAsked)) {
        // Past the deadline only what the readers read before it is listed.
        m_done = true;
        return keepRemembered(index, remembered, nullptr);
    }
    if (m_readAhead.running() && m_readAhead.abandoned()) {
        // A reader hangs on this folder: it is left as it was, and the walk ends at its deadline.
        m_result.stoppedAtDeadline = true;
        m_done = true;
        return keepRemembered(index, remembered, nullptr);
    }
    if (ahead && !ahead->opened && (FolderReads::isTransient(ahead->error) || ahead->error == ENOSYS))
        ahead.reset();  // the readers had no descriptor to spare, or no way to open it: read here
    if (ahead) {
        if (!ahead->opened)
            return FolderReads::isGone(ahead->error) ? false : keepRemembered(index, remembered, &ahead->error);
        if (ahead->handle)
            setHandle(index, ahead->handle);
    }
    return std::nullopt;
}

bool Walker::readNames(std::optional<ReadAhead::Folder>& ahead, int fd, WalkMemory::Folder& read)
{
    if (ahead) {
        read = std::move(ahead->names);
        errno = ahead->error;
        return ahead->read;
    }
    noteReadHere();
    return FolderReads::readChildren(fd, read.names, read.children);
}

bool Walker::fillRemembered(size_t index, WalkMemory::Folder& remembered, std::optional<ReadAhead::Folder>& ahead, int fd,
    const FolderId& id, const struct statx& self, bool known)
{
    const QByteArray& relative = m_path;
    const bool fresh = ahead && ahead->timesAsked;
    remembered.device = id.device;
    remembered.inode = id.inode;
    // Watched before it is read, so that a change made meanwhile is noticed next time (a
    // reader ahead of the walk did the same, in the same order).
    if (ahead && ahead->watchTried) {
        m_memory->m_localDevices.emplace(id.device, ahead->local);
        if (ahead->watch >= 0)
            m_memory->record(remembered, relative, ahead->watch);
    } else if (known && !m_frames[index].guarded && m_memory->notices() >= 0) {
        // A mount's folders are not watched: asking what it is could hang, and its files are asked anyway.
        m_memory->watch(remembered, relative, frameFd(index), id.device);
    }
    remembered.dirty = false;
    const bool sameNames
        = known && remembered.changeSec == self.stx_mtime.tv_sec && remembered.changeNsec == self.stx_mtime.tv_nsec;
    if (sameNames) {
        ++m_result.foldersReused;
    } else {
        WalkMemory::Folder read;
        if (!readNames(ahead, fd, read)) {
            const int code = errno;
            remembered.dirty = true;
            return FolderReads::isGone(code) ? false : keepRemembered(index, &remembered, &code);
        }
        ++m_result.foldersRead;
        FolderReads::carryOver(remembered, read);
        if (ahead) {
            // Kept in this thread's heap, next to the other folders' names, rather than among
            // a reader's blocks: every later walk goes through all of them.
            remembered.names = QByteArray(read.names.constData(), read.names.size());
            remembered.children.assign(read.children.begin(), read.children.end());
            if (m_gathered)
                m_takenAhead += size_t(read.names.capacity()) + read.children.capacity() * sizeof(WalkMemory::Child);
        } else {
            remembered.names = std::move(read.names);
            remembered.children = std::move(read.children);
        }
        const bool settled = known && self.stx_mtime.tv_sec + FolderReads::kSettledSeconds < m_startSec;
        remembered.changeSec = settled ? self.stx_mtime.tv_sec : -1;
        remembered.changeNsec = self.stx_mtime.tv_nsec;
        // A folder that changed a moment ago may still be changing under a notice that has
        // already been taken; it is read again next time.
        if (!settled)
            remembered.dirty = true;
    }
    // Read because it changed or is not watched: its files are asked for their times, unless
    // they stand, as in a local folder the system had no watch left for, between its turns.
    const bool timesStand = sameNames && !fresh && m_memory->timesStandUnwatched(remembered, m_turn);
    if (!timesStand)
        remembered.timesAskedIn = m_turn;
    useFolder(index, &remembered, timesStand, fresh && !sameNames);
    if (!sameNames && !fresh)
        readAheadOf(index, 0);
    gatherAhead();
    releaseTakenAhead();
    return true;
}

void Walker::releaseTakenAhead()
{
    // A few times in a walk of a million files, none in one of a hundred thousand.
    constexpr size_t kReleaseAfter = 16 * 1024 * 1024;
    if (m_takenAhead < kReleaseAfter)
        return;
    m_takenAhead = 0;
    HeapRelease::releaseFreePages();
}

bool Walker::mountAnswers(size_t index)
{
    if (!m_memory)
        return true;
    const auto stuck = m_memory->m_unanswered.find(m_path.left(m_frames[index].mountEnd));
    if (stuck == m_memory->m_unanswered.end())
        return true;
    if (stuck->second->load(std::memory_order_acquire))
        return false;
    m_memory->m_unanswered.erase(stuck);
    return true;
}

bool Walker::returnedInTime(size_t index, const std::shared_ptr<MountRead>& call)
{
    if (call->wait(m_clock, m_deadlineMs))
        return true;
    // The whole mount is passed over, its entries kept, until the call returns.
    if (m_memory)
        m_memory->m_unanswered[m_path.left(m_frames[index].mountEnd)] = call->busy();
    m_result.stoppedAtDeadline = true;
    m_done = true;
    return false;
}

std::optional<ReadAhead::Folder> Walker::readMount(size_t index, bool& answered)
{
    if (!mountAnswers(index)) {
        answered = false;
        return std::nullopt;
    }
    const Frame& frame = m_frames[index];
    const std::shared_ptr<MountRead> read
        = MountRead::readFolder(m_frames[index - 1].handle, m_root, m_path, m_path.mid(frame.nameAt));
    if (!read)
        return std::nullopt;  // no thread to be had: read here
    if (!returnedInTime(index, read)) {
        answered = false;
        return std::nullopt;
    }
    return read->takeFolder();
}

void Walker::askInMount(Batch& batch)
{
    const size_t index = m_frames.size() - 1;
    const bool answers = mountAnswers(index);  // else the mount is named as not answering already
    std::vector<QByteArray> names;
    for (size_t at = 0; at < batch.count; ++at) {
        const PendingFile& pending = batch.files[at];
        if (pending.ask)
            names.emplace_back(pending.file.relative.data() + pending.nameAt);
    }
    const std::shared_ptr<MountRead> ask
        = answers ? MountRead::askTimes(m_frames[index].handle, m_root, m_path, std::move(names)) : nullptr;
    if (answers && !ask) {
        // No thread to be had: asked here.
        const int fd = frameFd(index);
        for (size_t at = 0; at < batch.count; ++at)
            if (batch.files[at].ask)
                TimeAskers::ask(fd, batch.files[at]);
        batch.folder.reset();
        return;
    }
    const bool asked = ask && returnedInTime(index, ask);
    const std::vector<MountRead::Times> times = asked ? ask->takeTimes() : std::vector<MountRead::Times>();
    size_t next = 0;
    for (size_t at = 0; at < batch.count; ++at) {
        PendingFile& pending = batch.files[at];
        if (!pending.ask)
            continue;
        // Not asked: the walk ends at its deadline, or the mount has not answered since an earlier one.
        pending.ask = false;
        pending.found = false;
        if (!asked)
            continue;
        const MountRead::Times& file = times[next++];
        pending.fresh = true;
        pending.asked = true;
        pending.found = file.found;
        pending.file.modifiedMs = file.modifiedMs;
        pending.file.bornMs = file.bornMs;
    }
    batch.folder.reset();
}

void Walker::gatherAhead()
{
    if (m_gathered || !m_readAhead.running() || !m_readAhead.deep())
        return;
    m_gathered = true;
    if (!m_readAhead.readAll(m_clock, m_deadlineMs)) {
        m_cutShort = true;
        m_result.stoppedAtDeadline = true;
    }
}

bool Walker::forgetPruned(WalkMemory::Folder* remembered)
{
    // Not a folder of the listing: a whole walk forgets it, rather than keep it as one it could
    // not watch, which no later walk could then be left out for.
    if (remembered)
        remembered->seen = false;
    return false;
}

void Walker::useFolder(size_t index, WalkMemory::Folder* folder, bool trusted, bool fresh)
{
    Frame& frame = m_frames[index];
    frame.folder = folder;
    frame.remembered = folder != frame.own.get();
    frame.trusted = trusted;
    frame.fresh = fresh;
}

bool Walker::keepRemembered(size_t index, WalkMemory::Folder* remembered, const int* code)
{
    const bool inHole = index > 0 && m_frames[index - 1].hole;
    if (code && !inHole)
        m_result.unreadable.append(
            QStringLiteral("%1: %2").arg(FileNames::display(m_path), QString::fromLocal8Bit(std::strerror(*code))));
    if (!remembered || remembered->children.empty())
        return false;
    remembered->dirty = true;
    useFolder(index, remembered, true, false);
    m_frames[index].hole = true;
    return true;
}

void Walker::leaveFolder()
{
    closeBatch();
    dropFrame();
}

void Walker::dropFrame()
{
    Frame& frame = m_frames.back();
    if (frame.handle && m_frames.size() > 1) {
        --m_openFrames;
        if (!m_openOrder.empty() && m_openOrder.back().second == frame.serial)
            m_openOrder.pop_back();
    }
    m_frames.pop_back();
    m_path.truncate(m_frames.empty() ? 0 : m_frames.back().pathSize);
}

void Walker::visit(WalkMemory::Child& child)
{
    const size_t index = m_frames.size() - 1;
    const Frame& frame = m_frames[index];
    const QByteArrayView name = frame.folder->name(child);
    if (m_selection.passedOver(name))
        return;

    struct statx info { };
    bool statted = false;
    if (child.type == DT_UNKNOWN) {
        if (frame.guarded || m_cutShort || !statChild(index, name, info))
            return;  // a mount's folder was typed when it was read
        statted = true;
        child.type = FolderReads::entryType(info.stx_mode);
    }

    if (child.type == DT_DIR) {
        if (m_selection.entersBelow(frame.depth))
            enterSubfolder(name, frame.depth + 1);
        return;
    }
    if (child.type != DT_REG || !m_selection.wanted(name))
        return;

    // A batch's files lie in one block.
    if (m_pending.full())
        closeBatch();
    PendingFile& pending = m_pending.add();
    if (frame.remembered)
        pending.child = &child;
    storePath(pending, m_paths, m_path, name);
    startTimes(pending, child, statted ? &info : nullptr, frame.trusted, frame.fresh);

    if (pending.ask && m_cutShort) {
        pending.ask = false;  // past the deadline nothing more is asked of the disk
        pending.found = false;
    }
    Batch& batch = openBatch(pending);
    ++batch.count;
    if (pending.ask && frame.guarded) {
        m_batchInMount = true;  // asked on a thread of its own when the batch closes
        if (m_rules.maxFiles)
            closeBatch();
    } else if (pending.ask && !askHere(index, batch, pending)) {
        return;
    }
    // A capped walk lists as it goes, so that it stops at its cap.
    if (m_rules.maxFiles) {
        list(pending);
        if (qsizetype(m_result.files.size()) >= *m_rules.maxFiles)
            m_done = true;
    }
}

void Walker::enterSubfolder(QByteArrayView name, int depth)
{
    closeBatch();
    const qsizetype nameAt = m_path.isEmpty() ? 0 : m_path.size() + 1;
    if (!m_path.isEmpty())
        m_path += '/';
    m_path += name;
    enterFolder(nullptr, depth, nameAt);
}

bool Walker::askHere(size_t index, Batch& batch, PendingFile& pending)
{
    if (!batch.folder)
        batch.folder = frameHandle(index);
    if (!batch.folder) {
        pending.ask = false;
        pending.found = false;
        return false;
    }
    if (!m_askers.running()) {
        TimeAskers::ask(batch.folder->fd, pending);
        ++m_askedHere;
        if (m_mayAskAside && m_askedHere == kAskedBeforeThreads)
            m_mayAskAside = m_askers.start(m_shares.processors);
    } else {
        m_batchAsks = true;
    }
    return true;
}

std::shared_ptr<FolderFd> Walker::frameHandle(size_t index)
{
    frameFd(index);
    return m_frames[index].handle;
}

int Walker::frameFd(size_t index)
{
    Frame& frame = m_frames[index];
    if (frame.handle)
        return frame.handle->fd;
    if (frame.failed) {
        errno = frame.failedWith;
        return -1;
    }
    // From the nearest folder around it that is still open, one name at a time; a short path
    // straight from the root.
    size_t from = index;
    while (from > 0 && !m_frames[from - 1].handle)
        --from;
    if (from < index && m_frames[index].pathSize <= FolderReads::kLongestPath) {
        const QByteArray path(m_path.constData(), m_frames[index].pathSize);
        const int fd = openRetrying(index, [&] { return FolderReads::openBelow(m_root->fd, path.constData()); });
        if (fd >= 0) {
            setHandle(index, std::make_shared<FolderFd>(fd, true));
            return fd;
        }
        if (errno != ENOSYS)
            return failFrame(index, errno);
    }
    for (size_t at = from; at <= index; ++at) {
        Frame& step = m_frames[at];
        char name[NAME_MAX + 1];
        const qsizetype size = step.pathSize - step.nameAt;
        std::memcpy(name, m_path.constData() + step.nameAt, size_t(size));
        name[size] = '\0';
        const int parent = m_frames[at - 1].handle->fd;
        const int fd = openRetrying(at - 1, [&] { return FolderReads::openIn(parent, name); });
        if (fd < 0)
            return failFrame(index, errno);
        setHandle(at, std::make_shared<FolderFd>(fd, true));
    }
    return m_frames[index].handle->fd;
}

int Walker::failFrame(size_t index, int code)
{
    m_frames[index].failed = true;
    m_frames[index].failedWith = code;
    errno = code;
    return -1;
}

void Walker::setHandle(size_t index, std::shared_ptr<FolderFd> handle)
{
    Frame& frame = m_frames[index];
    frame.handle = std::move(handle);
    if (index == 0)
        return;  // the root's stays open for the whole walk
    ++m_openFrames;
    m_openOrder.emplace_back(index, frame.serial);
    while (m_openFrames > m_shares.openFolders && letOneGo(index)) { }
}

bool Walker::letOneGo(size_t keep)
{
    for (size_t tries = m_openOrder.size(); tries > 0; --tries) {
        const auto entry = m_openOrder.front();
        m_openOrder.pop_front();
        const auto [index, serial] = entry;
        if (index >= m_frames.size() || m_frames[index].serial != serial || !m_frames[index].handle)
            continue;  // gone, or let go already
        if (index == keep) {
            m_openOrder.push_back(entry);
            continue;
        }
        m_frames[index].handle.reset();
        --m_openFrames;
        return true;
    }
    return false;
}

template <typename Open> int Walker::openRetrying(size_t keep, Open open)
{
    using namespace std::chrono;
    const auto giveUp = steady_clock::now() + kLongestWaitForDescriptor;
    auto pause = microseconds(100);
    for (;;) {
        const int fd = open();
        if (fd >= 0 || !FolderReads::isTransient(errno))
            return fd;
        const int code = errno;
        bool freed = false;
        while (letOneGo(keep))
            freed = true;
        if (freed)
            continue;
        if (steady_clock::now() >= giveUp || (m_deadlineMs && m_clock.monotonic().count() >= *m_deadlineMs)) {
            errno = code;
            return -1;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, duration_cast<microseconds>(milliseconds(20)));
    }
}

Batch& Walker::openBatch(PendingFile& first)
{
    if (!m_openBatch) {
        m_openBatch = &m_batches.add();
        m_openBatch->files = &first;
        m_batchAsks = false;
        m_batchInMount = false;
    }
    return *m_openBatch;
}

void Walker::closeBatch()
{
    if (!m_openBatch)
        return;
    if (m_batchInMount)
        askInMount(*m_openBatch);
    else if (m_batchAsks)
        m_askers.post(m_openBatch);
    else
        m_openBatch->folder.reset();
    m_openBatch = nullptr;
    m_batchAsks = false;
    m_batchInMount = false;
}

void Walker::list(PendingFile& pending)
{
    if (pending.listed)
        return;
    pending.listed = true;
    if (pending.asked)
        ++m_result.filesStatted;
    if (!pending.found)
        return;
    // The memory's record as the last walk left it, which only this walk's listing changes.
    WalkMemory::Child* child = pending.child;
    const bool listedBefore = child && child->listedIn == m_previousWalk && child->listedAt >= 0 && child->statted;
    const qint64 modifiedBefore = child ? child->modifiedMs : 0;
    const std::optional<qint64> bornBefore = child ? child->born() : std::nullopt;
    if (child && pending.fresh) {
        child->statted = true;
        child->modifiedMs = pending.file.modifiedMs;
        child->setBorn(pending.file.bornMs);
    }
    if (m_sinceMs && pending.file.modifiedMs < *m_sinceMs)
        return;
    if (child) {
        if (listedBefore && modifiedBefore == pending.file.modifiedMs && bornBefore == pending.file.bornMs)
            pending.file.previous = child->listedAt;
        child->listedIn = m_thisWalk;
        child->listedAt = qint32(m_result.files.size());
    }
    m_result.files.push_back(std::move(pending.file));
}

void Walker::noteReadHere()
{
    if (++m_readHere != kReadBeforeThreads || m_readAhead.running())
        return;
    // A first walk, with nothing remembered to take on trust, has its readers go on alone; a
    // capped walk knows its cap only by listing in order, so its readers read what it asks.
    const bool deep = !m_rules.maxFiles && (!m_memory || m_firstWalk);
    m_readAhead.start(m_root, m_memory ? m_memory->notices() : -1,
        m_memory ? m_memory->m_localDevices : std::unordered_map<quint64, bool>(), m_bounds.prunedFolders(),
        deep ? std::optional(m_selection) : std::nullopt, m_shares, m_memory ? m_memory->m_strayWatches : nullptr,
        m_bounds.untouchedByReaders());
    // The folders still ahead in the ones the walk is in, the nearest read first. The top
    // frame is the one being read: its own subfolders are asked for once it is.
    if (m_readAhead.running())
        for (size_t index = 0; index + 1 < m_frames.size(); ++index)
            readAheadOf(index, m_frames[index].next);
}

void Walker::readAheadOf(size_t index, size_t from)
{
    const Frame& frame = m_frames[index];
    if (!m_readAhead.running() || m_done || !m_selection.entersBelow(frame.depth) || frame.hole || frame.guarded
        || frame.pathSize + 2 > FolderReads::kLongestPath)
        return;
    const QByteArray relative(m_path.constData(), frame.pathSize);
    const WalkMemory::Folder& folder = *frame.folder;
    ReadAhead::Requests requests;
    for (size_t at = from; at < folder.children.size(); ++at) {
        const WalkMemory::Child& child = folder.children[at];
        const QByteArrayView name = folder.name(child);
        if (child.type != DT_DIR || m_selection.passedOver(name))
            continue;
        QByteArray path = FolderReads::childPath(relative, name);
        if (path.size() > FolderReads::kLongestPath || m_bounds.isMountPoint(path) || m_bounds.isPrunedPath(path))
            continue;  // read by the walk itself
        bool wantWatch = false;
        if (m_memory) {
            const auto known = m_memory->m_folders.find(path);
            if (known != m_memory->m_folders.end() && known->second.watch >= 0 && !known->second.dirty)
                continue;  // taken on trust, not read
            wantWatch = known == m_memory->m_folders.end() || known->second.watch < 0;
        }
        const bool wantSelf = m_memory || !m_bounds.prunedFolders().empty();
        requests.emplace_back(
            std::move(path), ReadAhead::Request{frame.handle, name.toByteArray(), wantSelf, wantWatch, frame.depth + 1});
    }
    if (!requests.empty())
        m_readAhead.ask(std::move(requests));
}

void Walker::reserveFiles(size_t count)
{
    if (m_result.files.capacity() >= count)
        return;
    m_result.files.reserve(count);
    LargePages::prefer(m_result.files.data(), m_result.files.capacity() * sizeof(WalkedFile));
}

bool Walker::statChild(size_t index, QByteArrayView name, struct statx& info)
{
    const int fd = frameFd(index);
    if (fd < 0)
        return false;
    ++m_result.filesStatted;
    char path[NAME_MAX + 1];
    if (name.size() > NAME_MAX)
        return false;
    std::memcpy(path, name.data(), size_t(name.size()));
    path[name.size()] = '\0';
    return ::statx(fd, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MTIME | STATX_BTIME, &info) == 0;
}

}  // namespace harkwell::walk
