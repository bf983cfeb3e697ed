// Planted: thread pools of a library's own, Qt's and the platform's, and work on a process-wide pool.
#include "platform/threads/ThreadPool.h"

#include <QThreadPool>
#include <QtConcurrent>

#include <memory>

class Copies {
public:
    explicit Copies(QThreadPool& pool) : m_pool(pool) { }
    void copy();

private:
    QThreadPool& m_pool;
    std::unique_ptr<QThreadPool> m_own = std::make_unique<QThreadPool>();  // planted: a pool made for a member
};

QThreadPool& copies()
{
    static QThreadPool* pool  // planted: a static
        = new QThreadPool;    // planted: a pool made
    return *pool;
}

void Copies::copy()
{
    (void)QtConcurrent::run(&m_pool, [] {});
    QThreadPool& handed = m_pool;
    (void)QtConcurrent::run(&handed, [] {});
    (void)QtConcurrent::run([] {});               // planted: Qt's pool, by default
    QThreadPool::globalInstance()->start([] {});  // planted: Qt's pool, by name
    QThreadPool local;                            // planted: a pool on the stack
    local.start([] {});
}

class Looks {
public:
    explicit Looks(harkwell::ThreadPool& pool) : m_pool(pool) { }
    void look();

private:
    harkwell::ThreadPool& m_pool;
    std::unique_ptr<harkwell::ThreadPool> m_own = std::make_unique<harkwell::ThreadPool>();  // planted: made for a member
};

void Looks::look()
{
    (void)m_pool.run([] { return 1; });
    harkwell::ThreadPool::shared().start([] {});                 // planted: the shared pool, by name
    (void)harkwell::ThreadPool::shared().run([] { return 1; });  // planted: the shared pool's run
    harkwell::ThreadPool local;                                  // planted: a pool on the stack
    auto* made = new harkwell::ThreadPool;                       // planted: a pool made
    made->start([] {});
}

namespace {

// Statics kept inside lambdas at file scope: in an initializer, and in a call's arguments.
const auto g_made = [] {
    static QThreadPool* made = nullptr;  // planted: a static inside a lambda
    return made;
}();
const bool g_started = std::invoke([] {
    static int calls = 0;  // planted: a static inside a lambda passed to a call
    return ++calls > 0;
});

}  // namespace
