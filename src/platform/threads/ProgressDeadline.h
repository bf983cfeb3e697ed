#pragma once
// Blocking file work that may meet a mount that stopped answering (a watched file's size, copy or
// comparison), run on a thread of its own and waited for only while it makes progress: the work
// calls `answered` after each answer it gets, and once none has come for the deadline its future
// ends with nothing, and `answered` returns false from then on so that the work stops at its next
// step. A long piece of work on a slow disk that answers each call is waited for to its end. The
// thread is detached: one held in the kernel by a dead mount costs only itself.

#include <QFuture>
#include <QPromise>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class ProgressDeadline {
public:
    using Answered = std::function<bool()>;

    // `ready`, when given, runs on the work's thread before the deadline counts: what the work needs
    // besides the disk (a helper process's start, which has a limit of its own and may take seconds
    // on a loaded machine) is no silence of the disk.
    template <class Result>
    static QFuture<std::optional<Result>> run(
        std::chrono::milliseconds deadline, std::function<Result(const Answered&)> work, std::function<void()> ready = {})
    {
        auto promise = std::make_shared<QPromise<std::optional<Result>>>();
        promise->start();
        QFuture<std::optional<Result>> future = promise->future();
        start(
            deadline, std::move(ready),
            [work = std::move(work), promise](const Answered& answered, const std::function<bool()>& settle) {
                std::optional<Result> result = work(answered);
                if (settle()) {
                    promise->addResult(std::move(result));
                    promise->finish();
                }
            },
            [promise] {
                promise->addResult(std::optional<Result>());
                promise->finish();
            });
        return future;
    }

private:
    // `work` gets the answer callback and `settle`, true only for the first of the work and the
    // deadline to end; `gaveUp` runs when the deadline came first.
    static void start(std::chrono::milliseconds deadline, std::function<void()> ready,
        std::function<void(const Answered&, const std::function<bool()>& settle)> work, std::function<void()> gaveUp);
};

}  // namespace harkwell
