// Planted: a library that makes a thread pool of its own.
#include <QThreadPool>

QThreadPool& copies()
{
    static QThreadPool* pool = new QThreadPool;
    return *pool;
}
