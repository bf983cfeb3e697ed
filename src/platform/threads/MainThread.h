#pragma once
// Which thread is the application's: the one its QCoreApplication lives on. Classes that publish
// to the interface or keep state without a lock say "main thread only" in their header; their
// entry points check it in Debug builds (HARKWELL_ASSERT_MAIN_THREAD), so a call from a worker
// fails the test that makes it instead of racing in the field.

#include <QCoreApplication>
#include <QThread>

namespace harkwell {

class MainThread {
public:
    // True as well before the application exists: nothing has a main thread to compare with yet.
    static bool isCurrent()
    {
        const QCoreApplication* app = QCoreApplication::instance();
        return !app || QThread::currentThread() == app->thread();
    }
};

}  // namespace harkwell

#define HARKWELL_ASSERT_MAIN_THREAD() Q_ASSERT_X(::harkwell::MainThread::isCurrent(), Q_FUNC_INFO, "called off the main thread")
