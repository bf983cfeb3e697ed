#pragma once
// Keeps every thread of the process's shared pool busy until release() or its end, so that work
// handed to the pool meanwhile waits: a test can end the work's receiver before its answer comes.

#include "platform/threads/ThreadPool.h"

#include <QTest>

#include <future>

namespace harkwell::test {

class SharedPoolHold {
public:
    SharedPoolHold()
    {
        ThreadPool& pool = ThreadPool::shared();
        const std::shared_future<void> gate = m_release.get_future().share();
        for (int i = 0; i < pool.maxThreadCount(); ++i)
            pool.start([gate] { gate.wait(); });
        QTRY_COMPARE_WITH_TIMEOUT(pool.activeThreadCount(), pool.maxThreadCount(), 30'000);
    }
    ~SharedPoolHold() { release(); }
    SharedPoolHold(const SharedPoolHold&) = delete;
    SharedPoolHold& operator=(const SharedPoolHold&) = delete;

    void release()
    {
        if (!m_released)
            m_release.set_value();
        m_released = true;
    }

private:
    std::promise<void> m_release;
    bool m_released = false;
};

}  // namespace harkwell::test
