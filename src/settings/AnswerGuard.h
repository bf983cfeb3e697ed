#pragma once
// Hands a worker thread's answer to a main-thread object only while that object lives: the object
// lets go in its destructor, and an answer already queued looks again before it runs.

#include <QMetaObject>
#include <QPointer>

#include <mutex>
#include <utility>

namespace harkwell {

template <typename Owner> class AnswerGuard {
public:
    explicit AnswerGuard(Owner* owner) : m_owner(owner) { }

    // On the owner's thread, from its destructor.
    void letGo()
    {
        std::lock_guard guard(m_lock);
        m_owner = nullptr;
    }

    // On any thread: `answer(owner)` runs on the owner's thread if the owner still lives then.
    template <typename Answer> void post(Answer answer)
    {
        std::lock_guard guard(m_lock);
        if (m_owner)
            QMetaObject::invokeMethod(m_owner, [target = QPointer<Owner>(m_owner), answer = std::move(answer)]() mutable {
                if (target)
                    answer(*target);
            });
    }

private:
    std::mutex m_lock;
    Owner* m_owner;  // guarded by m_lock
};

}  // namespace harkwell
