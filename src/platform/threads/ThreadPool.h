#pragma once
// A pool of worker threads that never loses a job when the system refuses it a thread (the user's
// process limit, no room for a stack). Qt's pool counts a thread as running before it has
// started, so a refused start leaves its job never run and the pool waiting for it for good; here
// a refused job stays queued, in order, and is handed to a thread once one starts: at the next job
// handed in, when a thread of the pool finishes a job (a living thread simply takes the next), and
// by a retry timer on the thread the pool lives on, so a pool with no thread left notices by
// itself when the limit lifts. A refusal is logged once, until a thread starts again.
//
// The threads take the pool's object name when they start. Jobs run in the order handed in.

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

class QTimer;

namespace harkwell {

class ThreadPool : public QObject {
public:
    using Job = std::move_only_function<void()>;
    using Log = std::function<void(const QString& line)>;

    explicit ThreadPool(QObject* parent = nullptr) : ThreadPool(Kind::Own, parent) { }
    // Waits for the running jobs and for those queued while a thread of the pool lives to take
    // them; a queued job no thread can be started for is dropped (a future of run() ends
    // cancelled), since waiting for the limit to lift could hold the owner for good.
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Any thread.
    void setMaxThreadCount(int count);
    int maxThreadCount() const;
    // An idle thread ends after this long; -1 keeps it to the pool's end.
    void setExpiryTimeout(int msecs);
    // Where a refusal is said; the system log until one is set.
    void setLog(Log log);
    // Threads running a job or starting to take one.
    int activeThreadCount() const;

    void start(Job job);

    // Lets go of the jobs not yet started; the futures of those handed to run() end cancelled.
    void clear();

    // `work(args...)` on the pool, its result through the future.
    template <class Work, class... Args> auto run(Work&& work, Args&&... args)
    {
        using Result = std::invoke_result_t<std::decay_t<Work>, std::decay_t<Args>...>;
        QPromise<Result> promise;
        QFuture<Result> future = promise.future();
        promise.start();
        enqueue(QFutureInterfaceBase::get(future), [promise = std::move(promise), work = std::forward<Work>(work),
                                                       args = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>)
                    std::apply(work, std::move(args));
                else
                    promise.addResult(std::apply(work, std::move(args)));
            } catch (...) {
                promise.setException(std::current_exception());
            }
            promise.finish();
        });
        return future;
    }

    // Runs the job behind `future` on the caller when it still waits for a thread; false when it
    // has started or is not this pool's. What waits for a future with no limit (an owner's end)
    // does not then wait on threads that other work holds or that the system refuses.
    template <class T> bool runIfQueued(const QFuture<T>& future) { return runIfQueued(QFutureInterfaceBase::get(future)); }

    // Until every job handed in has run, or `msecs` passed (-1: no limit); false then. Asks for
    // threads again meanwhile, so a refused start does not hold it past the limit's end.
    bool waitForDone(int msecs = -1);

    // Process-wide: the shared pool (hw.pool) for blocking work the coroutines await, in place of
    // Qt's, and like it drained when the application object ends.
    static ThreadPool& shared();

private:
    struct State;
    enum class Kind { Own, Shared };

    ThreadPool(Kind kind, QObject* parent);
    static void drainShared();

    // Waits for the jobs handed in while a thread of the pool lives to run them; drops what no
    // thread can be started for.
    void drain();
    void enqueue(std::optional<QFutureInterfaceBase> future, Job job);
    bool runIfQueued(const QFutureInterfaceBase& future);

    std::shared_ptr<State> m_state;
    QTimer* m_retry = nullptr;
};

}  // namespace harkwell
