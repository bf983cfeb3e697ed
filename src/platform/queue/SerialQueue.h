#pragma once
// A named worker thread that runs posted work one item at a time, in order: the stand-in for a
// serial dispatch queue, and the one serial worker of the code base. Its context object lives on
// the thread, for timers, coroutines and queued calls.
//
// Two choices for work that may hang on a frozen disk: a queue made with End::LetGo does not hold
// up its owner's end (the thread runs what was posted and then ends by itself), and work posted
// with WhenBusy::RunAside (the queue's default, or one post's) while the queue is busy runs on a
// thread of its own instead of waiting behind a hang.
//
// The system may refuse the queue its thread (the user's process limit): work posted meanwhile
// waits, and each post asks for the thread again, so it runs once one is given. sync() does not
// wait for a thread that does not exist: it runs the work still waiting and then its own on the
// caller, in the order they were posted.

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThread>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace harkwell {

class SerialQueue {
public:
    // What the owner's end does about work still queued or running.
    enum class End {
        Wait,   // runs it, and the owner goes on after
        LetGo,  // the owner goes on at once; the thread runs it and then ends by itself
    };
    // What post() does while work posted before has not finished.
    enum class WhenBusy {
        Queue,     // waits its turn
        RunAside,  // runs at once on a thread of its own, named like the queue
    };

    // `label` names the thread (Linux keeps its first 15 bytes).
    explicit SerialQueue(const QString& label, End end = End::Wait, WhenBusy whenBusy = WhenBusy::Queue);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return m_label; }
    // Any thread. The first form follows the queue's own WhenBusy.
    void post(std::function<void()> work) { post(std::move(work), m_whenBusy); }
    void post(std::function<void()> work, WhenBusy whenBusy);
    // Runs work on the queue and waits for it; runs it directly when already on the queue.
    void sync(const std::function<void()>& work);
    bool isCurrent() const;
    QObject* context() const { return m_context; }

    // The job's result through a future (awaitable on the main thread).
    template <typename Result> QFuture<Result> run(std::function<Result()> job)
    {
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        post([promise, job = std::move(job)] {
            promise->addResult(job());
            promise->finish();
        });
        return future;
    }

private:
    void runAside(std::function<void()> work);
    // Starts the thread unless it runs; false while the system refuses it.
    bool ensureRunning();
    // The same, under m_startLock: a thread that starts takes the work that waited for it first.
    bool ensureRunningLocked();
    // At the end, for a queue that never got its thread: what was posted cannot run any more.
    void dropUnstarted();

    QString m_label;
    End m_end;
    WhenBusy m_whenBusy;
    std::unique_ptr<QThread> m_thread;
    QObject* m_context = nullptr;  // owned by the thread's finish: deleted there
    // Work posted to the thread and not yet finished; shared with that work, which may outlive
    // a queue that let its thread go.
    std::shared_ptr<std::atomic<int>> m_pending;
    std::mutex m_startLock;      // guards starting the thread, m_toldRefused and m_waiting
    bool m_toldRefused = false;  // the refusal was said, and no thread has started since
    // Work posted while the queue had no thread, in order: handed to the thread when it starts, or
    // run by a sync() before its own.
    std::deque<std::function<void()>> m_waiting;
    // Held by sync() while it runs work on its caller for want of a thread, so that the queue still
    // runs one item at a time: a thread started meanwhile waits for it before its first item.
    // Shared with that first item, which a queue that let its thread go may not outlive.
    std::shared_ptr<std::recursive_mutex> m_withoutThread = std::make_shared<std::recursive_mutex>();
    std::atomic<std::thread::id> m_withoutThreadOn;  // the caller running work so, if any
};

}  // namespace harkwell
