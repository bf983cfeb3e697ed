/*
 * Walks a tree, tells whether a remembered walk still stands, and lists one folder's names. walk()
 * opens the root (briefly retrying when the open fails with what FolderReads::isTransient counts
 * as transient) and hands it to a Walker built from the deadline, the memory and the process's
 * descriptor and processor shares. Afterwards it records the last whole walk and prunes the
 * folders that walk did not reach. unchangedSinceLastWalk() uses only that record, the kernel's
 * notices and, for unwatched folders, a look at each one, so it can stand in for a walk.
 * entryNames() reads one folder without opening any entry in it.
 */
#include "platform/walk/TreeWalk.h"

#include "platform/files/FileNames.h"
#include "platform/limits/ProcessLimits.h"
#include "platform/walk/internal/Walker.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace harkwell {

using namespace walk;

namespace {

WalkError walkError(const QString& folder, int code)
{
    // The text names the folder and the system's own reason for `code`, so callers can show it as
    // it is.
    return WalkError{QStringLiteral("Could not read the folder %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(code)))};
}

QString withoutTrailingSlashes(QString path)
{
    // The size check keeps a lone "/" as the root: "/data//" becomes "/data", while "/" stays "/".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

}  // namespace

QString WalkedFile::relativePath() const { return FileNames::display(relative); }

std::expected<WalkResult, WalkError> TreeWalk::walk(
    const QString& root, const WalkRules& rules, Clock& clock, std::optional<std::chrono::milliseconds> limit, WalkMemory* memory)
{
    // The deadline is on monotonic time, so a wall clock set forward or back mid-walk does not
    // move it.
    const std::optional<std::chrono::milliseconds> deadline = limit ? std::optional(clock.monotonic() + *limit) : std::nullopt;
    const QString base = withoutTrailingSlashes(root);
    const QByteArray path = QFile::encodeName(base);
    int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Out of descriptors for a moment: others let theirs go soon, and a walk cut short misleads.
    for (int attempt = 0; fd < 0 && FolderReads::isTransient(errno) && attempt < 100; ++attempt) {
        // At most 100 retries, 10 ms apart: about a second before the open's last error is
        // returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return std::unexpected(walkError(base, errno));
    // Notices are taken before the walk reads anything, and every seen flag is cleared so that
    // only the folders this walk reaches end up marked.
    if (memory) {
        memory->takeNotices();
        for (auto& [path, folder] : memory->m_folders)
            folder.seen = false;
    }
    const WalkShares shares = WalkShares::of(ProcessLimits::walkDescriptorBudget(), ProcessLimits::usableProcessors());
    Walker walker(rules, clock, deadline, memory, shares);
    // The walker gets the resolved path beside the path as given; unchangedSinceLastWalk()
    // resolves the root the same way before comparing mounts.
    char* const real = ::realpath(path.constData(), nullptr);
    walker.walk(fd, real ? QByteArray(real) : path, path);
    std::free(real);
    WalkResult result = walker.take();
    if (memory) {
        memory->m_lastFiles = result.files.size();
        // The reset comes first, so an incomplete walk leaves no record and
        // unchangedSinceLastWalk() then returns false.
        memory->m_lastWhole.reset();
        if (result.complete())
            memory->m_lastWhole = WalkMemory::LastWhole{path, rules, walker.mounts()};
    }
    // Folders this walk did not reach are gone, pruned or past the deadline; a partial walk
    // forgets nothing, so the next one can still reuse what it did not get to.
    if (memory && result.complete())
        for (auto item = memory->m_folders.begin(); item != memory->m_folders.end();) {
            if (item->second.seen) {
                ++item;
                continue;
            }
            // The watch is dropped while the entry still exists, since forget() reads the folder's
            // watch.
            memory->forget(item->first, item->second);
            item = memory->m_folders.erase(item);
        }
    return result;
}

bool TreeWalk::unchangedSinceLastWalk(const QString& root, const WalkRules& rules, WalkMemory& memory)
{
    const QByteArray path = QFile::encodeName(withoutTrailingSlashes(root));
    // The root is compared in the same encoded, slash-trimmed form that walk() stored.
    if (!memory.m_lastWhole || memory.m_lastWhole->root != path || !(memory.m_lastWhole->rules == rules))
        return false;
    memory.takeNotices();
    // A mount that has not yet answered keeps the last walk's entries, so that walk's list cannot
    // be taken on trust.
    if (!memory.m_unanswered.empty())
        return false;
    // Folders that have no watch only because the system had none left are looked at here instead.
    std::vector<std::pair<const QByteArray*, WalkMemory::Folder*>> unwatched;
    for (auto& [relative, folder] : memory.m_folders) {
        // A folder counts only when it is watched, or unwatched solely because its device ran out
        // of watches.
        if (folder.dirty || (folder.watch < 0 && !memory.m_outOfWatches.contains(folder.device)))
            return false;
        if (folder.watch < 0)
            unwatched.emplace_back(&relative, &folder);
    }
    char* const real = ::realpath(path.constData(), nullptr);
    const bool sameMounts = FolderReads::mountPointsBelow(real ? QByteArray(real) : path) == memory.m_lastWhole->mounts;
    std::free(real);
    if (!sameMounts)
        return false;
    if (unwatched.empty())
        return true;
    // Every look is a turn, as timesStandUnwatched() expects.
    const quint32 turn = ++memory.m_turns;
    for (const auto& [relative, folder] : unwatched) {
        const bool askFiles = !memory.timesStandUnwatched(*folder, turn);
        if (!FolderReads::asRemembered(relative->isEmpty() ? path : path + '/' + *relative, *folder, askFiles)) {
            folder->timesAskedIn = 0;  // the walk that follows asks its files, turn or not
            return false;
        }
        // The turn is stored only when the files were asked, so the count runs from the last real
        // ask.
        if (askFiles)
            folder->timesAskedIn = turn;
    }
    return true;
}

std::expected<QStringList, WalkError> TreeWalk::entryNames(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(walkError(folder, errno));
    WalkMemory::Folder read;
    const bool ok = FolderReads::readChildren(fd, read.names, read.children);
    // errno is saved before close(), which may overwrite it.
    const int code = errno;
    ::close(fd);
    if (!ok)
        return std::unexpected(walkError(folder, code));
    QStringList visible;
    // Children are kept in byte order of their names, so the visible list comes out sorted.
    for (const WalkMemory::Child& child : read.children)
        if (!read.name(child).startsWith('.'))
            visible.append(QFile::decodeName(read.name(child).toByteArray()));
    return visible;
}

}  // namespace harkwell
