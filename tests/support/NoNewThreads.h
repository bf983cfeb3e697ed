#pragma once
// While one lives, the system refuses every new thread of this process, as it does at the user's
// process limit (which root is exempt from): each thread's default stack is made larger than the
// address space can hold, so its start fails with EAGAIN. The defaults come back at its end.

#include <QTest>

#include <pthread.h>

#include <cstddef>
#include <utility>

namespace harkwell {

class NoNewThreads {
public:
    NoNewThreads()
    {
        QVERIFY(::pthread_getattr_default_np(&m_before) == 0);
        pthread_attr_t huge;
        QVERIFY(::pthread_getattr_default_np(&huge) == 0);
        QVERIFY(::pthread_attr_setstacksize(&huge, std::size_t(1) << 46) == 0);
        m_set = ::pthread_setattr_default_np(&huge) == 0;
        ::pthread_attr_destroy(&huge);
        QVERIFY(m_set);
        // A rig that does not hold fails the test rather than passing it for nothing.
        pthread_t thread;
        const int started = ::pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
        if (started == 0)
            ::pthread_join(thread, nullptr);
        QVERIFY2(started != 0, "a thread still started");
    }
    ~NoNewThreads()
    {
        lift();
        ::pthread_attr_destroy(&m_before);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

    void lift()
    {
        if (std::exchange(m_set, false))
            ::pthread_setattr_default_np(&m_before);
    }

private:
    pthread_attr_t m_before{};
    bool m_set = false;
};

}  // namespace harkwell
