// Planted: thread pools of a library's own, and work on Qt's process-wide pool.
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
