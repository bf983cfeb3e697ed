#include "capture/FolderCalls.h"

#include "foundation/HarkwellLog.h"
#include "platform/files/FileHelper.h"
#include "platform/files/FrozenMounts.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <cerrno>

namespace harkwell {

namespace {

// How long a folder's answer to the probe stands for the calls after it: a poll's calls come in a
// burst, which one probe covers.
constexpr std::chrono::seconds kAnswerStands{1};
// How long a folder that did not answer the probe is left before it is asked again.
constexpr std::chrono::seconds kAskAgainAfter{5};
// How often a folder whose disk holds an earlier call is looked at again: that look touches no mount.
constexpr std::chrono::seconds kLookAgainWhileHeld{1};

// Why a call's result is no answer at all, though the call returned: its disk did not answer the
// process that asked it, or that process failed. Nothing for an answer, a missing item included.
template <class Result> std::optional<NoAnswer> noAnswerIn(const Result&) { return std::nullopt; }

template <class Value> std::optional<NoAnswer> noAnswerIn(const std::expected<Value, NoAnswer>& looked)
{
    return looked ? std::nullopt : std::optional(looked.error());
}

std::optional<NoAnswer> noAnswerIn(const std::expected<QList<FolderEntry>, ListingError>& listing)
{
    if (listing || !listing.error().unanswered)
        return std::nullopt;
    return NoAnswer{listing.error().text, listing.error().code != ETIMEDOUT};
}

}  // namespace

// One call at a time, handed from the caller to the folder's thread. The thread holds this state
// alone once the FolderCalls is gone and ends when its last call returns.
struct FolderCalls::Worker {
    using Steady = std::chrono::steady_clock;

    std::mutex lock;  // guards every field below
    std::condition_variable changed;
    std::function<void()> call;  // the call waiting for the thread
    bool busy = false;           // a call handed over and not yet returned
    bool hanging = false;        // that call missed its deadline
    // The last call returned with no answer, and why: until the next call is handed over, so that
    // its caller can tell that answer from a missing file. What was said of it, until a call answers.
    std::optional<NoAnswer> unanswered;
    std::optional<QString> toldUnanswered;
    bool returned = false;  // some call has returned
    bool stopping = false;  // let go: no call is made or waited for any more
    bool started = false;   // the thread runs: the system may have refused it, until a call asks again
    QString folderName;
    QString folderPath;
    StuckMounts* stuck = nullptr;
    ProcessRunner* runner = nullptr;
    FileSystem* files = nullptr;
    std::chrono::milliseconds deadline{0};
    Steady::time_point answeredAt;  // the last answer of the mount itself (the thread's own)
    // Unguarded, as a listing tells them at each entry: the last answer of the call under way (its
    // hand-over, a probe's step, a step of the call), and whether its caller has stopped waiting.
    std::atomic<Steady::rep> lastAnswer{0};
    std::atomic<bool> letGo{false};

    Steady::time_point lastAnswered() const { return Steady::time_point(Steady::duration(lastAnswer.load())); }

    // On the folder's thread, after each answer of the mount within a call: the caller's deadline
    // starts again. False once nobody waits for the call any more, so that it ends early.
    bool answered()
    {
        answeredAt = Steady::now();
        lastAnswer.store(answeredAt.time_since_epoch().count(), std::memory_order_relaxed);
        return !letGo.load(std::memory_order_relaxed);
    }

    // On the folder's thread, before a call: whether the folder answers, waiting (as a hanging call
    // would) until it does; false once the folder is let go. The probe is made of calls too: it has the
    // deadline as its limit for each of its steps, and each step's answer counts as one.
    bool waitUntilAnswering()
    {
        // A call on the folder's disk that is still held there (its child left behind) is waited for
        // as a call of this thread's own that hangs would be.
        while (files->isHeld(folderPath)) {
            std::unique_lock<std::mutex> locked(lock);
            if (changed.wait_for(locked, kLookAgainWhileHeld, [this] { return stopping; }))
                return false;
        }
        if (Steady::now() - answeredAt < kAnswerStands)
            return true;
        // Calls made by another process hold only that one when the disk stops answering: no probe
        // first. That process's start is no answer of the disk, and has a start's time.
        if (files->asksAside(folderPath)) {
            lastAnswer.store((Steady::now() + FileHelper::kStartLimit).time_since_epoch().count(), std::memory_order_relaxed);
            files->prepare(folderPath);
            (void)answered();
            return true;
        }
        // A step of several calls is waited for a deadline a call, as the calls themselves are.
        const auto stepping = [this](int calls) {
            const Steady::time_point allowed = Steady::now() + deadline * (calls - 1);
            lastAnswer.store(allowed.time_since_epoch().count(), std::memory_order_relaxed);
        };
        while (FrozenMounts::isFrozenStepwise(
            folderPath, deadline, [this] { (void)answered(); }, *stuck, *runner, stepping)) {
            std::unique_lock<std::mutex> locked(lock);
            if (changed.wait_for(locked, kAskAgainAfter, [this] { return stopping; }))
                return false;
        }
        (void)answered();
        return true;
    }

    void loop()
    {
        ThreadName::set("hw.folder.calls");
        std::unique_lock<std::mutex> locked(lock);
        for (;;) {
            changed.wait(locked, [this] { return stopping || call; });
            if (!call)
                return;  // stopping, and nothing left to run
            std::function<void()> running = std::move(call);
            call = nullptr;
            locked.unlock();
            running();
            running = nullptr;
            locked.lock();
            busy = false;
            returned = true;
            if (std::exchange(hanging, false) && !stopping) {
                HarkwellLog::log(QStringLiteral("[harkwell] capture: [") + folderName + QStringLiteral("] answering again"));
            }
            changed.notify_all();
        }
    }
};

FolderCalls::FolderCalls(FileSystem& files, StuckMounts& stuck, ProcessRunner& runner, QString folderPath, QString folderName,
    std::chrono::milliseconds deadline)
    : m_worker(std::make_shared<Worker>()), m_files(files), m_folderName(std::move(folderName)), m_deadline(deadline)
{
    m_worker->folderName = m_folderName;
    m_worker->folderPath = std::move(folderPath);
    m_worker->stuck = &stuck;
    m_worker->runner = &runner;
    m_worker->files = &files;
    m_worker->deadline = deadline;
    std::lock_guard<std::mutex> locked(m_worker->lock);
    (void)startThread();
}

std::optional<QString> FolderCalls::startThread()
{
    if (m_worker->started)
        return std::nullopt;
    // Detached: a thread stuck on a dead mount must not hold whoever lets this object go.
    std::optional<QString> refused = ThreadStart::detached([worker = m_worker] { worker->loop(); });
    m_worker->started = !refused;
    return refused;
}

FolderCalls::~FolderCalls() { stop(); }

void FolderCalls::stop()
{
    std::lock_guard<std::mutex> locked(m_worker->lock);
    m_worker->stopping = true;
    m_worker->letGo = true;
    m_worker->changed.notify_all();
}

bool FolderCalls::answering() const
{
    std::lock_guard<std::mutex> locked(m_worker->lock);
    return !m_worker->hanging && !m_worker->unanswered && !m_worker->stopping;
}

bool FolderCalls::hangs() const
{
    std::lock_guard<std::mutex> locked(m_worker->lock);
    return m_worker->hanging || m_worker->stopping;
}

std::optional<bool> FolderCalls::answers() const
{
    std::lock_guard<std::mutex> locked(m_worker->lock);
    if (m_worker->stopping || (!m_worker->hanging && !m_worker->returned))
        return std::nullopt;
    return !m_worker->hanging && !m_worker->unanswered;
}

std::optional<QString> FolderCalls::failure() const
{
    std::lock_guard<std::mutex> locked(m_worker->lock);
    if (m_worker->stopping || m_worker->hanging || !m_worker->unanswered || !m_worker->unanswered->failed)
        return std::nullopt;
    return m_worker->unanswered->reason;
}

void FolderCalls::noteAnswer(std::optional<NoAnswer> unanswered)
{
    // Told once as it starts and once as it ends, as a call that hangs is; told again when its
    // reason changes, as the reason that lasts may come only second (a helper ended by a signal,
    // then none the system would start).
    const std::optional<QString> said
        = unanswered ? std::optional(unanswered->failed ? unanswered->reason : QStringLiteral("no answer from its disk"))
                     : std::nullopt;
    if (said && said != m_worker->toldUnanswered)
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture: [%1] not answering: %2; asked again at the next poll").arg(m_folderName, *said));
    else if (!said && m_worker->toldUnanswered)
        HarkwellLog::log(QStringLiteral("[harkwell] capture: [") + m_folderName + QStringLiteral("] answering again"));
    m_worker->toldUnanswered = said;
    m_worker->unanswered = std::move(unanswered);
}

std::optional<std::chrono::milliseconds> FolderCalls::slowListing() const
{
    if (const qint64 took = m_slowListingMs.load(); took > 0)
        return std::chrono::milliseconds(took);
    return std::nullopt;
}

template <class Result, class Call> std::optional<Result> FolderCalls::run(const QString& what, Call call)
{
    // The answer lives beside the call, so a call that returns after its deadline writes into
    // memory that still exists.
    auto answer = std::make_shared<std::optional<Result>>();
    std::unique_lock<std::mutex> locked(m_worker->lock);
    if (m_worker->busy || m_worker->stopping)
        return std::nullopt;  // the call before is still hanging, or the folder was let go
    // Without its thread the folder cannot be asked: it does not answer, for that reason, and the
    // next call tries the start again.
    if (std::optional<QString> refused = startThread()) {
        m_worker->returned = true;
        noteAnswer(NoAnswer{*refused, true});
        return std::nullopt;
    }
    m_worker->busy = true;
    m_worker->unanswered.reset();
    m_worker->letGo = false;
    m_worker->lastAnswer = Worker::Steady::now().time_since_epoch().count();
    // Run by the folder's thread, which holds the worker for as long as it runs.
    m_worker->call = [answer, worker = m_worker.get(), call = std::move(call)]() mutable {
        if (worker->waitUntilAnswering()) {
            *answer = call([worker] { return worker->answered(); });
            (void)worker->answered();  // its answer stands for the calls right after it
        }
    };
    m_worker->changed.notify_all();
    const auto ended = [this] { return !m_worker->busy || m_worker->stopping; };
    // Each answer of the mount moves the deadline on; only a call that gets none in time hangs.
    while (!m_worker->changed.wait_until(locked, m_worker->lastAnswered() + m_deadline, ended)) {
        if (Worker::Steady::now() >= m_worker->lastAnswered() + m_deadline)
            break;
    }
    if (!m_worker->busy) {
        if (*answer)
            noteAnswer(noAnswerIn(**answer));
        return std::move(*answer);
    }
    m_worker->letGo = true;
    if (m_worker->stopping)
        return std::nullopt;
    m_worker->hanging = true;
    HarkwellLog::log(QStringLiteral("[harkwell] capture: [") + m_folderName + QStringLiteral("] not answering: ") + what
                     + QStringLiteral(" got no answer for ") + QString::number(m_deadline.count() / 1000.0)
                     + QStringLiteral("s; skipped until it answers"));
    return std::nullopt;
}

std::expected<QList<FolderEntry>, ListingError> FolderCalls::listFolder(const QString& path) { return listFolder(path, {}); }

std::expected<QList<FolderEntry>, ListingError> FolderCalls::listFolder(
    const QString& path, const std::function<bool()>& answered)
{
    return list(path, answered, true);
}

std::expected<QList<FolderEntry>, ListingError> FolderCalls::listNames(const QString& path, const std::function<bool()>& answered)
{
    return list(path, answered, false);
}

std::expected<QList<FolderEntry>, ListingError> FolderCalls::list(
    const QString& path, const std::function<bool()>& answered, bool lookUpUntyped)
{
    FileSystem* files = &m_files;
    using Listing = std::expected<QList<FolderEntry>, ListingError>;
    const auto began = std::chrono::steady_clock::now();
    auto listing
        = run<Listing>(QStringLiteral("listing ") + path, [files, path, answered, lookUpUntyped](const auto& progressed) {
              const auto told = [&] { return progressed() && (!answered || answered()); };
              Listing listed = lookUpUntyped ? files->listFolder(path, told) : files->listNames(path, told);
              // Refused for want of a descriptor, or for a share's connection gone: no answer about
              // the folder, with that reason, until it is asked again.
              if (const std::optional<NoAnswer> none = listed ? std::nullopt : NoAnswer::ofError(listed.error().code))
                  return Listing(std::unexpect, ListingError{listed.error().code, none->reason, true});
              return listed;
          });
    if (!listing)
        return std::unexpected(ListingError{ETIMEDOUT, QStringLiteral("not answering"), true});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    const qint64 slow = took > m_deadline ? qint64(took.count()) : 0;
    if ((m_slowListingMs.exchange(slow) > 0) != (slow > 0)) {
        HarkwellLog::log(slow > 0 ? QStringLiteral("[harkwell] capture: [%1] slow: %2 s a listing; each call answers, so it is "
                                                   "waited for")
                                        .arg(m_folderName, QString::number(double(slow) / 1000.0, 'f', 1))
                                  : QStringLiteral("[harkwell] capture: [%1] no longer slow").arg(m_folderName));
    }
    return std::move(*listing);
}

std::optional<FileStat> FolderCalls::stat(const QString& path) { return lookUp(path, true).value_or(std::nullopt); }

std::optional<FileStat> FolderCalls::linkStat(const QString& path) { return lookUp(path, false).value_or(std::nullopt); }

std::expected<std::optional<FileStat>, NoAnswer> FolderCalls::lookUp(const QString& path, bool followLinks)
{
    FileSystem* files = &m_files;
    using Looked = std::expected<std::optional<FileStat>, NoAnswer>;
    std::optional<Looked> looked = run<Looked>(
        QStringLiteral("reading ") + path, [files, path, followLinks](const auto&) { return files->lookUp(path, followLinks); });
    if (!looked)
        return std::unexpected(NoAnswer{QStringLiteral("not answering")});
    return std::move(*looked);
}

std::expected<QList<std::optional<FileStat>>, NoAnswer> FolderCalls::lookUpIn(
    const QString& folder, const QStringList& names, std::chrono::milliseconds budget, const std::function<bool()>& answered)
{
    FileSystem* files = &m_files;
    using Looked = std::expected<QList<std::optional<FileStat>>, NoAnswer>;
    // Each look-up is an answer of the disk: a long call whose disk answers is waited for.
    std::optional<Looked> looked = run<Looked>(
        QStringLiteral("looking up the files in ") + folder, [files, folder, names, budget, answered](const auto& progressed) {
            return files->lookUpIn(folder, names, budget, [&] { return progressed() && (!answered || answered()); });
        });
    if (!looked)
        return std::unexpected(NoAnswer{QStringLiteral("not answering")});
    return std::move(*looked);
}

bool FolderCalls::exists(const QString& path)
{
    FileSystem* files = &m_files;
    return run<bool>(QStringLiteral("looking for ") + path, [files, path](const auto&) {
        return files->exists(path);
    }).value_or(false);
}

bool FolderCalls::isHeld(const QString& path) { return m_files.isHeld(path); }

bool FolderCalls::asksAside(const QString& path) { return m_files.asksAside(path); }

int FolderCalls::readError(const QString& path) { return readErrorAnswer(path).value_or(ETIMEDOUT); }

std::expected<int, NoAnswer> FolderCalls::readErrorAnswer(const QString& path)
{
    FileSystem* files = &m_files;
    using Opened = std::expected<int, NoAnswer>;
    std::optional<Opened> opened = run<Opened>(QStringLiteral("opening ") + path, [files, path](const auto&) -> Opened {
        const Opened error = files->readErrorAnswer(path);
        if (const std::optional<NoAnswer> none = error ? NoAnswer::ofError(*error) : std::nullopt)
            return std::unexpected(*none);
        return error;
    });
    if (!opened)
        return std::unexpected(NoAnswer{QStringLiteral("not answering")});
    return std::move(*opened);
}

int FolderCalls::writeError(const QString& path)
{
    FileSystem* files = &m_files;
    return run<int>(QStringLiteral("looking at ") + path, [files, path](const auto&) {
        return files->writeError(path);
    }).value_or(ETIMEDOUT);
}

}  // namespace harkwell
