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
// wait for a thread that does not exist: it runs its work on the caller, after saying so.

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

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
    std::mutex m_startLock;      // guards starting the thread and m_toldRefused
    bool m_toldRefused = false;  // the refusal was said, and no thread has started since
    // Held by sync()'s work run on its caller while there is no thread, so that it still runs one
    // item at a time; recursive, as that work may sync with the queue itself.
    std::recursive_mutex m_withoutThread;
};

}  // namespace harkwell
