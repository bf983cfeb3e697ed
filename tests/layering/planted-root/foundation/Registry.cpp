// Planted: the ways a source file can keep an object of the process's own.
#include "foundation/Registry.h"

#include <QGlobalStatic>
#include <QMutex>
#include <QtConcurrent>

#include <atomic>

namespace {

Registry g_registry;            // planted: a file-scope object
Registry* g_current = nullptr;  // planted: a file-scope pointer
const Registry* const g_frozen = nullptr;
constexpr int kTries = 3;
const QStringList kNames{QStringLiteral("a"), QStringLiteral("b")};
std::atomic<int> g_count{0};  // planted: a file-scope atomic

QMutex& lock()
{
    static QMutex mutex;  // planted: a free function returning a static
    return mutex;
}

}  // namespace

Q_GLOBAL_STATIC(Registry, globalRegistry)  // planted: Q_GLOBAL_STATIC

Registry* Registry::s_current = nullptr;  // planted: the static member's definition
Registry g_declared;                      // planted: the extern's definition

Registry& registry()
{
    static Registry* made = new Registry;  // planted: a static made on first use
    return *made;
}

std::expected<Registry*, QString> Registry::load()
{
    static const std::expected<Registry*, QString> loaded = &registry();  // planted: const, but pointing at a live one
    return loaded;
}

const QStringList& Registry::names()
{
    static const QStringList names{QStringLiteral("x")};
    return names;
}

void Registry::add(const QString& name)
{
    thread_local QString last;  // planted: a thread's own, unmarked
    // per-thread: each thread's scratch, so no lock is shared.
    thread_local QString scratch;
    last = name;
    scratch = name;
}
