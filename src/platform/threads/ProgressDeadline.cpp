#include "platform/threads/ProgressDeadline.h"

#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace harkwell {

namespace {

using Steady = std::chrono::steady_clock;

struct Watched {
    std::mutex lock;  // guards every field below
    std::condition_variable changed;
    Steady::time_point lastAnswer = Steady::now();
    bool counting = false;  // the work is ready, and its deadline counts
    bool settled = false;   // the work ended, or the deadline came

    bool settle()
    {
        std::lock_guard<std::mutex> locked(lock);
        const bool first = !settled;
        settled = true;
        changed.notify_all();
        return first;
    }
};

}  // namespace

void ProgressDeadline::start(std::chrono::milliseconds deadline, std::function<void()> ready,
    std::function<void(const Answered&, const std::function<bool()>& settle)> work, std::function<void()> gaveUp)
{
    auto watched = std::make_shared<Watched>();
    watched->counting = !ready;
    auto giveUp = std::make_shared<std::function<void()>>(std::move(gaveUp));
    // Work without its watch could hang unseen, and work without a thread never ends: either way
    // it is given up at once, as one that got no answer, for its caller to ask again.
    const std::optional<QString> unwatched = ThreadStart::detached([watched, deadline, giveUp] {
        ThreadName::set("hw.file.watch");
        std::unique_lock<std::mutex> locked(watched->lock);
        watched->changed.wait(locked, [&] { return watched->counting || watched->settled; });
        // Each answer moves the deadline on; only work that gets none in time is given up.
        while (!watched->changed.wait_until(locked, watched->lastAnswer + deadline, [&] { return watched->settled; })) {
            if (Steady::now() < watched->lastAnswer + deadline)
                continue;
            watched->settled = true;
            locked.unlock();
            (*giveUp)();
            return;
        }
    });
    if (unwatched) {
        SystemLog::write(QStringLiteral("[harkwell] file work given up: %1").arg(*unwatched));
        if (watched->settle())
            (*giveUp)();
        return;
    }
    if (const std::optional<QString> refused = ThreadStart::detached([watched, ready = std::move(ready), work = std::move(work)] {
            ThreadName::set("hw.file.work");
            if (ready) {
                ready();
                std::lock_guard<std::mutex> locked(watched->lock);
                watched->lastAnswer = Steady::now();
                watched->counting = true;
                watched->changed.notify_all();
            }
            const Answered answered = [watched] {
                std::lock_guard<std::mutex> locked(watched->lock);
                watched->lastAnswer = Steady::now();
                return !watched->settled;
            };
            work(answered, [watched] { return watched->settle(); });
        })) {
        SystemLog::write(QStringLiteral("[harkwell] file work given up: %1").arg(*refused));
        if (watched->settle())
            (*giveUp)();
    }
}

}  // namespace harkwell
