/*
 * Runs `job` once for each index below `count`. The work is shared by up to `threads` threads,
 * each taking the next index from a shared atomic counter, so no index is run twice. The call
 * returns only after every started worker has joined.
 */
#include "onboarding/ParallelRuns.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace harkwell::ParallelRuns {

void forEachIndex(qsizetype count, int threads, const std::function<void(qsizetype)>& job)
{
    std::atomic<qsizetype> next{0};
    const auto work = [&] {
        ThreadName::set("hw.detect.runs");
        for (qsizetype index = next++; index < count; index = next++)
            job(index);
    };
    std::vector<std::thread> workers;
    // No more workers than jobs, e.g. 8 threads and 3 indices start 3 workers.
    const qsizetype started = std::min<qsizetype>(threads, count);
    for (qsizetype i = 0; i < started; ++i) {
        auto worker = ThreadStart::start(work);
        if (!worker) {
            // Fewer hands, the same jobs: the caller takes its share.
            work();
            break;
        }
        workers.push_back(std::move(*worker));
    }
    for (std::thread& worker : workers)
        worker.join();
}

}  // namespace harkwell::ParallelRuns
