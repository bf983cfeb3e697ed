/*
 * Sends file calls to child processes of this program and reads their line answers, keeping
 * children per mount between calls. Each public call goes through ask, which takes a kept child
 * for the path's mount or starts one through start, writes one call line, collects lines up to the
 * end marker and keeps the child again; the public call then parses those lines into its own
 * result. Children are started, and those unused past m_idleLife are ended, only on the starter
 * thread, which works through m_starts and otherwise sleeps until m_nextUnused. m_keptLock guards
 * the kept children and the last told failure, m_startLock the start queue and timer. A child
 * killed at its idle limit marks its mount stuck, and calls there then get no answer without any
 * child being asked.
 */
#include "platform/files/FileHelper.h"

#include "platform/files/FileHelperWire.h"
#include "platform/files/FileNames.h"
#include "platform/files/MountPoints.h"
#include "platform/files/StuckMounts.h"
#include "platform/media/MediaCodecs.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

namespace harkwell {

namespace {

// What a kept child is kept under, and a lingering one noted under: the mount its calls go to.
QString mountOf(const QString& path, const QByteArray& table)
{
    const std::optional<MountPoints::Mount> mount = MountPoints::holding(FileNames::native(path), table);
    // When no mount in the table holds the path, the path itself becomes the key, so such a path
    // gets its own kept children and its own stuck note.
    return mount ? QFile::decodeName(mount->point) : path;
}

QString notAnswering() { return QStringLiteral("not answering"); }

// Marked as a failure (second field true), which list turns into ECHILD rather than ETIMEDOUT.
NoAnswer unreadable() { return NoAnswer{QStringLiteral("the file helper's answer could not be read"), true}; }

// Why a child ended before its answer was whole, as the log and the folder's row say it.
QString endedBecause(const ProcessRun& run)
{
    if (run.ending == ProcessRun::Ending::Signalled)
        return QStringLiteral("the file helper was ended by a signal before it answered");
    return QStringLiteral("the file helper ended before it answered (exit status %1)").arg(run.exitCode);
}

}  // namespace

FileHelper::FileHelper(ProcessRunner& processes, StuckMounts& stuck, QByteArray program, std::function<void(const QString&)> tell,
    std::chrono::milliseconds deadline, std::chrono::milliseconds idleLife)
    : m_processes(processes), m_stuck(stuck), m_program(std::move(program)),
      m_codecs(FileNames::native(MediaCodecs::heldPlace())), m_tell(std::move(tell)), m_deadline(deadline), m_idleLife(idleLife)
{
    // Taken because startStarter must run under m_startLock; a refusal is ignored here because
    // start asks for the thread again.
    std::lock_guard<std::mutex> locked(m_startLock);
    (void)startStarter();
}

std::optional<QString> FileHelper::startStarter()
{
    if (m_starter.joinable())
        return std::nullopt;
    auto started = ThreadStart::start([this] {
        ThreadName::set("hw.file.start");
        std::unique_lock<std::mutex> locked(m_startLock);
        for (;;) {
            // due is the time seen before sleeping: a keep that sets an earlier one makes the
            // predicate true. For example, with none kept, due is max and the wait has no limit; a
            // keep at t sets t+120 s and wakes the thread, and the next round waits until then.
            const Steady::time_point due = m_nextUnused;
            const auto asked = [this, due] { return m_stopping || !m_starts.empty() || m_nextUnused < due; };
            if (due == Steady::time_point::max())
                m_startAsked.wait(locked, asked);
            else
                (void)m_startAsked.wait_until(locked, due, asked);
            // Queued starts go first, even once m_stopping is set, so every waiting start() has
            // its promise answered before the thread returns.
            if (!m_starts.empty()) {
                std::function<void()> starting = std::move(m_starts.front());
                m_starts.pop_front();
                // Unlocked while the child starts, so other threads can queue starts and keep can
                // move the timer meanwhile.
                locked.unlock();
                starting();
                locked.lock();
                continue;
            }
            if (m_stopping)
                return;
            if (Steady::now() >= m_nextUnused) {
                // Set to max before endUnused, which lowers it again to the earliest remaining
                // expiry. The lock is dropped because endUnused takes m_startLock itself.
                m_nextUnused = Steady::time_point::max();
                locked.unlock();
                endUnused();
                locked.lock();
            }
        }
    });
    if (!started)
        return started.error();
    // Stored only on success, so m_starter stays not joinable and the next startStarter tries
    // again.
    m_starter = std::move(*started);
    return std::nullopt;
}

FileHelper::~FileHelper()
{
    {
        std::lock_guard<std::mutex> locked(m_startLock);
        m_stopping = true;
    }
    m_startAsked.notify_all();
    // Joining waits for any queued starts and any endUnused in progress.
    if (m_starter.joinable())
        m_starter.join();
}

bool FileHelper::mayHang(const QString& path)
{
    // How long a folder's answer stands while the mount table stays the same: a folder on the way
    // could still be swapped for a link meanwhile.
    constexpr std::chrono::seconds kFolderAnswerStands{1};
    const QByteArray native = FileNames::native(path);
    const MountTable::Reading table = m_mounts.current();
    // slash <= 0 means no slash, or a name straight under the root such as /a: there is no folder
    // to cache, so the whole path is checked.
    const qsizetype slash = native.lastIndexOf('/');
    if (slash <= 0)
        return !MountPoints::staysOnLocalDisks(native, table.text);
    const QByteArray folder = native.left(slash);
    const auto now = std::chrono::steady_clock::now();
    FolderAnswer answer;
    {
        std::lock_guard<std::mutex> locked(m_folderLock);
        answer = m_folder;
    }
    // Recomputed when the folder differs, the mount table changed, or the answer is 1 s old or
    // more. For example, /mnt/share/a.wav and then /mnt/share/b.wav within the second share one
    // look at the table.
    if (answer.folder != folder || answer.generation != table.generation || now - answer.at >= kFolderAnswerStands) {
        // The table is read without the lock; the lock is held only to copy the cached answer in
        // and out, and the last thread to store wins.
        answer = FolderAnswer{folder, table.generation, now, MountPoints::staysOnLocalDisks(folder, table.text),
            !MountPoints::below(folder, table.text).isEmpty()};
        std::lock_guard<std::mutex> locked(m_folderLock);
        m_folder = answer;
    }
    if (!answer.local)
        return true;
    // A mount inside the folder could be the file's own; else only the file itself, a link, could
    // lead off the local disks.
    if (answer.mountsBelow)
        return !MountPoints::staysOnLocalDisks(native, table.text);
    // The folder stays local and holds no mount, so only the entry itself, if it is a link, can
    // lead elsewhere. lstat does not follow it, and a failing lstat counts as not hanging.
    struct stat info { };
    return ::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool FileHelper::holdsMounts(const QString& path)
{
    return !MountPoints::below(FileNames::native(path), m_mounts.current().text).isEmpty();
}

bool FileHelper::isHeld(const QString& path)
{
    // Asked before every call to a watched folder: nothing held anywhere costs no look at the table.
    return m_stuck.any() && m_stuck.holds(mountOf(path, m_mounts.current().text));
}

std::expected<std::unique_ptr<ProcessConversation>, NoAnswer> FileHelper::start()
{
    // The promise is shared because the queued std::function must be copyable and a promise is
    // not; the caller blocks on its future until the starter thread has run the start.
    auto started = std::make_shared<std::promise<std::expected<std::unique_ptr<ProcessConversation>, ProcessError>>>();
    auto result = started->get_future();
    {
        std::lock_guard<std::mutex> locked(m_startLock);
        // Without the thread that starts children none is started: no answer, for that reason,
        // and the next call asks for the thread again.
        if (std::optional<QString> refused = startStarter())
            return std::unexpected(failed(*refused));
        m_starts.push_back([this, started] {
            ProcessOptions options;
            options.shareErrors = true;  // a fault of the child shows where this process's would
            // The child gets this process's pid and, when its place is known, the codec module's
            // place as extra arguments.
            QList<QByteArray> arguments{m_program, kOption, QByteArray::number(::getpid())};
            if (!m_codecs.isEmpty())
                arguments.append(m_codecs);
            started->set_value(m_processes.converse(arguments, options));
        });
    }
    m_startAsked.notify_all();
    auto child = result.get();
    if (!child)
        return std::unexpected(failed(child.error().startFailureOf(QStringLiteral("the file helper"))));
    bool ready = false;
    const std::optional<ProcessRun> ended
        = (*child)->receive(std::max(m_deadline, std::chrono::milliseconds(kStartLimit)), [&](const QByteArray& line) {
              // Only a first line equal to kReady counts; any other first line stops the
              // receiving.
              ready = line == FileHelperWire::kReady;
              return ready ? ProcessConversation::Verdict::Whole : ProcessConversation::Verdict::Stop;
          });
    // No ProcessRun means the receiving ended at Whole with the child still running, the same case
    // in which ask keeps a child.
    if (ended || !ready) {
        // The time-out message is used only when the child was killed at the limit before saying
        // it was ready.
        if (ended && ended->ending == ProcessRun::Ending::KilledAtLimit && !ready)
            return std::unexpected(failed(QStringLiteral("the file helper did not start within %1 s").arg(kStartLimit.count())));
        return std::unexpected(failed(ended ? endedBecause(*ended) : QStringLiteral("the file helper did not start")));
    }
    return std::move(*child);
}

void FileHelper::prepare(const QString& path)
{
    const QString mount = mountOf(path, m_mounts.current().text);
    {
        std::lock_guard<std::mutex> locked(m_keptLock);
        // m_kept[mount] may leave an empty entry here; endUnused removes it when it next runs.
        if (m_stuck.holds(mount) || !m_kept[mount].empty())
            return;
    }
    // Two threads may both reach this point and start one child each; keep holds up to two per
    // mount.
    if (auto started = start())
        keep(mount, std::move(*started));
}

void FileHelper::keep(const QString& mount, std::unique_ptr<ProcessConversation> child)
{
    // One spare a mount covers a poll's calls and a copy beside them; more would only wait.
    constexpr size_t kKeptPerMount = 2;
    std::unique_ptr<ProcessConversation> spare;
    const auto now = Steady::now();
    {
        std::lock_guard<std::mutex> locked(m_keptLock);
        std::vector<Kept>& kept = m_kept[mount];
        // A third child for the mount is not kept; it ends when spare goes out of scope.
        if (kept.size() < kKeptPerMount)
            kept.push_back(Kept{std::move(child), now});
        else
            spare = std::move(child);
    }
    if (!spare) {
        std::lock_guard<std::mutex> locked(m_startLock);
        // Only an earlier expiry moves the timer. For example, at t with the timer at t+50 s,
        // t+120 s leaves it alone; with none kept (max), it becomes t+120 s and the starter thread
        // wakes.
        if (now + m_idleLife < m_nextUnused) {
            m_nextUnused = now + m_idleLife;
            m_startAsked.notify_all();
        }
    }
    // A spare is ended outside the lock: an ending waits for the child's exit.
}

void FileHelper::endUnused()
{
    // Declared before the locks, so the children it takes are destroyed only after both locks are
    // released.
    std::vector<std::unique_ptr<ProcessConversation>> ending;
    Steady::time_point next = Steady::time_point::max();
    {
        const auto now = Steady::now();
        std::lock_guard<std::mutex> locked(m_keptLock);
        for (auto& [place, children] : m_kept) {
            for (Kept& unused : children) {
                // With a 120 s idle life, one child kept at 0 s and one at 90 s, a run at 120 s
                // ends the first and makes next 210 s.
                if (now - unused.since >= m_idleLife)
                    ending.push_back(std::move(unused.child));
                else
                    next = std::min(next, unused.since + m_idleLife);
            }
            // Moved-out children leave null pointers, erased here; mounts left with none,
            // including empty entries made by prepare, are erased next.
            std::erase_if(children, [](const Kept& unused) { return !unused.child; });
        }
        std::erase_if(m_kept, [](const auto& place) { return place.second.empty(); });
    }
    {
        std::lock_guard<std::mutex> locked(m_startLock);
        // This is a min rather than an assignment, because keep may have set an earlier time while
        // this thread held neither lock.
        m_nextUnused = std::min(m_nextUnused, next);
    }
    // Ended outside the locks: an ending waits for the child's exit.
}

NoAnswer FileHelper::failed(const QString& reason)
{
    bool told = false;
    {
        std::lock_guard<std::mutex> locked(m_keptLock);
        // exchange stores the new reason and returns the old one, so the same reason twice in a
        // row is told once, until answeredAgain clears it.
        told = std::exchange(m_failure, reason) == reason;
    }
    // m_tell may be empty, and then nothing is told.
    if (!told && m_tell)
        m_tell(QStringLiteral("[harkwell] files: %1").arg(reason));
    return NoAnswer{reason, true};
}

void FileHelper::answeredAgain()
{
    std::lock_guard<std::mutex> locked(m_keptLock);
    m_failure.clear();
}

std::expected<QList<QByteArray>, NoAnswer> FileHelper::ask(
    const QList<QByteArray>& arguments, const std::function<bool()>& answered, std::chrono::milliseconds idle, int passed)
{
    // The path asked about comes right after the call's name.
    const QString mount = mountOf(FileNames::text(arguments.value(1)), m_mounts.current().text);
    const QByteArray call = FileHelperWire::callLine(arguments);
    // A kept child may have ended meanwhile (killed, say, or every one of the mount's at once): the
    // next kept one is tried, and then a fresh child, before the call counts as failed.
    for (;;) {
        std::unique_ptr<ProcessConversation> child;
        {
            std::lock_guard<std::mutex> locked(m_keptLock);
            // Checked under the lock before each try, so once a mount is noted stuck by another
            // call, no child there is asked again.
            if (m_stuck.holds(mount))
                return std::unexpected(NoAnswer{notAnswering()});
            std::vector<Kept>& kept = m_kept[mount];
            if (!kept.empty()) {
                // The most recently kept child is taken, so the older ones are left to reach their
                // idle life first.
                child = std::move(kept.back().child);
                kept.pop_back();
            }
        }
        const bool fresh = !child;
        if (fresh) {
            auto started = start();
            if (!started)
                return std::unexpected(started.error());
            child = std::move(*started);
            // The start is no answer of the disk, but whoever waits should not count it as none.
            if (answered && !answered())
                return std::unexpected(NoAnswer{notAnswering()});
        }
        QList<QByteArray> lines;
        bool anyLine = false;
        const auto verdict = [&](const QByteArray& line) {
            anyLine = true;
            // kAnswer lines are progress marks and are not collected: each is told to answered,
            // and a false from it stops the receiving. kEnd closes the answer.
            if (line == FileHelperWire::kAnswer)
                return !answered || answered() ? ProcessConversation::Verdict::More : ProcessConversation::Verdict::Stop;
            if (line == FileHelperWire::kEnd)
                return ProcessConversation::Verdict::Whole;
            lines.append(line);
            return ProcessConversation::Verdict::More;
        };
        // A child that no longer reads has ended: the receiving finds out how.
        (void)child->send(call, passed);
        const std::optional<ProcessRun> ended = child->receive(idle, verdict);
        // A whole answer with the child still running: the child is kept for the mount and the
        // told failure is cleared.
        if (!ended) {
            keep(mount, std::move(child));
            answeredAgain();
            return lines;
        }
        if (ended->ending == ProcessRun::Ending::KilledAtLimit) {
            std::lock_guard<std::mutex> locked(m_keptLock);
            // The mount is noted stuck under m_keptLock, the same lock the check at the top of the
            // loop is made under.
            m_stuck.note(mount, *ended);
            return std::unexpected(NoAnswer{notAnswering()});
        }
        // A fresh child that ends, or a kept one that ended after printing something, counts as
        // failed. A kept child that ended with no line is taken to have ended while unused, and
        // the loop tries the next kept child or a fresh one. Each round uses up one kept child or
        // returns, so the loop ends.
        if (fresh || anyLine)
            return std::unexpected(failed(endedBecause(*ended)));
    }
}

std::expected<QList<FolderEntry>, ListingError> FileHelper::list(
    const QString& path, const std::function<bool()>& answered, bool lookUpUntyped)
{
    const auto lines = ask({lookUpUntyped ? "list" : "names", FileNames::native(path)}, answered, m_deadline);
    const auto unanswered = [&] {
        // A NoAnswer marked failed becomes ECHILD and any other becomes ETIMEDOUT; lines that
        // cannot be read use unreadable and so give ECHILD.
        const NoAnswer why = lines ? unreadable() : lines.error();
        return ListingError{why.failed ? ECHILD : ETIMEDOUT, why.reason, true};
    };
    if (!lines || lines->isEmpty())
        return std::unexpected(unanswered());
    // A fail line carries the child's own error code and is not marked unanswered.
    if (const auto failure = FileHelperWire::readFail(lines->last()))
        return std::unexpected(ListingError{failure->code, failure->text});
    if (lines->last() != "ok")
        return std::unexpected(unanswered());
    QList<FolderEntry> entries;
    entries.reserve(lines->size() - 1);
    // Every line but the last is one entry: three lines give two entries and the ok.
    for (qsizetype i = 0; i + 1 < lines->size(); ++i) {
        std::optional<FolderEntry> entry = FileHelperWire::readEntry(lines->at(i));
        if (!entry)
            return std::unexpected(unanswered());
        entries.append(std::move(*entry));
    }
    return entries;
}

std::expected<std::optional<FileStat>, NoAnswer> FileHelper::stat(const QString& path, bool followLinks)
{
    const auto lines = ask({followLinks ? "stat" : "lstat", FileNames::native(path)}, {}, m_deadline);
    if (!lines)
        return std::unexpected(lines.error());
    // Exactly one line is expected, either a fail line or a stat line; any other count cannot be
    // read.
    if (const auto failure = lines->size() == 1 ? FileHelperWire::readFail(lines->first()) : std::nullopt)
        return std::unexpected(NoAnswer{failure->text, true});
    const auto info = lines->size() == 1 ? FileHelperWire::readStat(lines->first()) : std::nullopt;
    if (!info)
        return std::unexpected(unreadable());
    return *info;
}

std::expected<QList<std::optional<FileStat>>, NoAnswer> FileHelper::lookUpIn(
    const QString& folder, const QStringList& names, std::chrono::milliseconds budget, const std::function<bool()>& answered)
{
    const auto until = FileSystem::until(budget);
    QList<std::optional<FileStat>> found;
    found.reserve(names.size());
    // The first call is always made, even with the budget gone; later calls are made only while
    // time remains. Empty names make no call at all.
    while (found.size() < names.size() && (found.isEmpty() || Steady::now() < until)) {
        // The child counts what is left of the budget from the moment the call reaches it.
        const auto left = until == Steady::time_point::max()
                              ? budget
                              : std::max(std::chrono::milliseconds(0),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()));
        // For 2500 names, the calls ask for names 0–999, 1000–1999 and 2000–2499, each with
        // whatever budget is left.
        const QStringList part = names.mid(found.size(), kNamesPerCall);
        QList<QByteArray> arguments{"stats", FileNames::native(folder), QByteArray::number(qint64(left.count()))};
        for (const QString& name : part)
            arguments.append(FileNames::native(name));
        const auto lines = ask(arguments, answered, m_deadline);
        if (!lines)
            return std::unexpected(lines.error());
        // A single fail line fails the whole look-up, even after earlier calls found names.
        if (const auto failure = lines->size() == 1 ? FileHelperWire::readFail(lines->first()) : std::nullopt)
            return std::unexpected(NoAnswer{failure->text, true});
        // There is one line per name asked, in order: fewer lines means the call was cut short,
        // while more lines or none cannot be read.
        if (lines->isEmpty() || lines->size() > part.size())
            return std::unexpected(unreadable());
        for (const QByteArray& line : *lines) {
            auto info = FileHelperWire::readStat(line);
            if (!info)
                return std::unexpected(unreadable());
            found.append(std::move(*info));
        }
        // Cut short: the budget ran out in the child, or whoever waits stopped it.
        if (lines->size() < part.size())
            break;
    }
    return found;
}

std::expected<bool, NoAnswer> FileHelper::exists(const QString& path)
{
    const auto lines = ask({"exists", FileNames::native(path)}, {}, m_deadline);
    if (!lines)
        return std::unexpected(lines.error());
    if (lines->size() != 1 || (lines->first() != "yes" && lines->first() != "no"))
        return std::unexpected(unreadable());
    return lines->first() == "yes";
}

std::expected<int, NoAnswer> FileHelper::readError(const QString& path) { return numberOf("readerror", path); }

std::expected<int, NoAnswer> FileHelper::writeError(const QString& path) { return numberOf("writeerror", path); }

std::expected<int, NoAnswer> FileHelper::makePath(const QString& path) { return numberOf("mkpath", path); }

std::expected<int, NoAnswer> FileHelper::numberOf(const QByteArray& call, const QString& path)
{
    const auto lines = ask({call, FileNames::native(path)}, {}, m_deadline);
    if (!lines)
        return std::unexpected(lines.error());
    bool numbered = false;
    // One line is read as a decimal int: "0" gives 0, while a word or two lines give unreadable.
    const int number = lines->size() == 1 ? lines->first().toInt(&numbered) : 0;
    if (!numbered)
        return std::unexpected(unreadable());
    return number;
}

std::expected<void, SourceCopyError> FileHelper::copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
    int destination, const QString& destinationName, const std::function<bool()>& answered)
{
    const auto lines
        = ask({"copy", FileNames::native(sourcePath), FileNames::native(destinationName), FileHelperWire::statLine(expected)},
            answered, m_deadline, destination);
    const auto noAnswer = [&](const QString& reason) {
        // notAnswering gets its own message with no reason attached; any other reason is quoted in
        // the message and kept as the error's reason.
        if (reason == notAnswering())
            return SourceCopyError{
                SourceCopyError::Kind::Unanswered, QStringLiteral("%1 stopped answering while it was copied").arg(sourcePath)};
        return SourceCopyError{
            SourceCopyError::Kind::Unanswered, QStringLiteral("%1 could not be copied: %2").arg(sourcePath, reason), reason};
    };
    if (!lines)
        return std::unexpected(noAnswer(lines.error().reason));
    if (lines->size() != 1)
        return std::unexpected(noAnswer(unreadable().reason));
    if (lines->first() == "ok")
        return {};
    const auto failure = FileHelperWire::readFail(lines->first());
    // A line that is not a fail line gets -1; only codes from Unreadable to Write, inclusive, map
    // onto a Kind.
    const int kind = failure ? failure->code : -1;
    if (kind < int(SourceCopyError::Kind::Unreadable) || kind > int(SourceCopyError::Kind::Write))
        return std::unexpected(noAnswer(unreadable().reason));
    return std::unexpected(SourceCopyError{SourceCopyError::Kind(kind), failure->text, failure->reason});
}

std::expected<bool, NoAnswer> FileHelper::sameBytes(
    const QString& kept, const QString& source, const std::function<bool()>& answered)
{
    // The source is the file that may hang: the call is kept under its mount.
    const auto lines = ask({"same", FileNames::native(source), FileNames::native(kept)}, answered, m_deadline);
    if (!lines)
        return std::unexpected(lines.error());
    // Only "same" or "differ" on a single line is an answer.
    if (lines->size() != 1 || (lines->first() != "same" && lines->first() != "differ"))
        return std::unexpected(unreadable());
    return lines->first() == "same";
}

std::expected<SourceComparison, NoAnswer> FileHelper::compare(
    const QString& kept, const QString& source, const std::function<bool()>& answered)
{
    const auto lines = ask({"compare", FileNames::native(source), FileNames::native(kept)}, answered, m_deadline);
    if (!lines)
        return std::unexpected(lines.error());
    const std::optional<SourceComparison> comparison
        = lines->size() == 1 ? FileHelperWire::readComparison(lines->first()) : std::nullopt;
    if (!comparison)
        return std::unexpected(unreadable());
    return *comparison;
}

std::expected<std::optional<double>, NoAnswer> FileHelper::duration(const QString& path)
{
    const auto lines
        = ask({"duration", FileNames::native(path)}, {}, std::max(m_deadline, std::chrono::milliseconds(kDurationLimit)));
    if (!lines)
        return std::unexpected(lines.error());
    // "none" is an answer, not a failure: the result holds no duration.
    if (lines->size() == 1 && lines->first() == "none")
        return std::optional<double>();
    bool numbered = false;
    const double seconds
        = lines->size() == 1 && lines->first().startsWith("duration ") ? lines->first().mid(9).toDouble(&numbered) : 0.0;
    if (!numbered)
        return std::unexpected(unreadable());
    return std::optional<double>(seconds);
}

}  // namespace harkwell
