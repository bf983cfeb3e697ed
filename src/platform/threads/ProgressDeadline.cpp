#include "platform/threads/ProgressDeadline.h"

#include "platform/threads/ThreadName.h"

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
    bool settled = false;  // the work ended, or the deadline came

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

void ProgressDeadline::start(std::chrono::milliseconds deadline,
    std::function<void(const Answered&, const std::function<bool()>& settle)> work, std::function<void()> gaveUp)
{
    auto watched = std::make_shared<Watched>();
    std::thread([watched, work = std::move(work)] {
        ThreadName::set("hw.file.work");
        const Answered answered = [watched] {
            std::lock_guard<std::mutex> locked(watched->lock);
            watched->lastAnswer = Steady::now();
            return !watched->settled;
        };
        work(answered, [watched] { return watched->settle(); });
    }).detach();
    std::thread([watched, deadline, gaveUp = std::move(gaveUp)] {
        ThreadName::set("hw.file.watch");
        std::unique_lock<std::mutex> locked(watched->lock);
        // Each answer moves the deadline on; only work that gets none in time is given up.
        while (!watched->changed.wait_until(locked, watched->lastAnswer + deadline, [&] { return watched->settled; })) {
            if (Steady::now() < watched->lastAnswer + deadline)
                continue;
            watched->settled = true;
            locked.unlock();
            gaveUp();
            return;
        }
    }).detach();
}

}  // namespace harkwell
