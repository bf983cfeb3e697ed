#!/usr/bin/env python3
"""The composition check against one small tree per form: each plant must be reported on every line
marked `planted` and nowhere else, each harmless probe not at all.

usage: composition_forms.py
"""
import pathlib
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_composition  # noqa: E402

TYPES = """#pragma once
#include <QObject>
#include <QThreadPool>
class Registry { public: void add(int); };
class Store : public QObject { public: explicit Store(QObject* parent = nullptr); };
"""

# (what, {path: source}); a line ending in `// planted` is a fault the check must report there.
PLANTS = [
    ("Q_GLOBAL_STATIC before a declaration", {"lib/A.cpp": """#include "lib/Types.h"
Q_GLOBAL_STATIC(Registry, registry)  // planted
int helper();
"""}),
    ("Q_GLOBAL_STATIC before a function", {"lib/A.cpp": """#include "lib/Types.h"
Q_GLOBAL_STATIC(Registry, registry)  // planted
void use() { registry->add(1); }
"""}),
    ("Q_GLOBAL_STATIC before a namespace", {"lib/A.cpp": """#include "lib/Types.h"
Q_GLOBAL_STATIC(Registry, registry)  // planted
namespace later {
void use();
}
"""}),
    ("Q_GLOBAL_STATIC before a namespace's closing brace", {"lib/A.cpp": """#include "lib/Types.h"
namespace {
Q_GLOBAL_STATIC(Registry, registry)  // planted
}
"""}),
    ("Q_GLOBAL_STATIC before a class", {"lib/A.cpp": """#include "lib/Types.h"
Q_GLOBAL_STATIC(Registry, registry)  // planted
class Later {
};
"""}),
    ("Q_GLOBAL_STATIC at the file's end", {"lib/A.cpp": """#include "lib/Types.h"
void use() { }
Q_GLOBAL_STATIC_WITH_ARGS(Registry, registry, (1))  // planted"""}),
    ("what follows another Qt macro without a semicolon", {"lib/A.cpp": """#include "lib/Types.h"
Q_DECLARE_METATYPE(Registry)
static Registry g_hidden;  // planted
"""}),
    ("an extern object defined in src/app", {
        "lib/A.h": """#pragma once
#include "lib/Types.h"
extern Registry g_wired;  // planted
""",
        "app/Wiring.cpp": """#include "lib/A.h"
Registry g_wired;
"""}),
    ("an accessor declared in a library's source, defined in src/app", {
        "lib/A.cpp": """#include "lib/Types.h"
Registry& wiredRegistry();  // planted
void use() { wiredRegistry().add(1); }
""",
        "app/Wiring.cpp": """#include "lib/Types.h"
Registry& wiredRegistry()
{
    static Registry registry;
    return registry;
}
"""}),
    ("the application's children and properties", {"lib/A.cpp": """#include "lib/Types.h"
#include <QCoreApplication>
void use()
{
    auto* store = qApp->findChild<Store*>();  // planted
    const auto stores = QCoreApplication::instance()->findChildren<Store*>();  // planted
    const QVariant kept = qApp->property("store");  // planted
}
"""}),
    ("an object parented to the application", {"lib/A.cpp": """#include "lib/Types.h"
#include <QCoreApplication>
void use(QObject* object)
{
    auto* store = new Store(qApp);  // planted
    auto* other = new Store(
        QCoreApplication::instance());  // planted
    object->setParent(qApp);  // planted
}
"""}),
    ("statics after a specifier or an attribute", {"lib/A.cpp": """#include "lib/Types.h"
#include <QMutex>
QMutex* lock()
{
    const static std::unique_ptr<QMutex> mutex = std::make_unique<QMutex>();  // planted
    [[maybe_unused]] static int calls = 0;  // planted
    return mutex.get();
}
"""}),
    ("a pool by an alias and by a subclass", {"lib/A.h": """#pragma once
#include "lib/Types.h"
using Pool = QThreadPool;
class Workers : public QThreadPool { };
class Copies {
    Pool m_pool;  // planted
};
inline Workers& workers()
{
    static Workers made;  // planted
    return made;
}
"""}),
    ("the platform's pool by an alias and by a subclass", {"lib/A.h": """#pragma once
#include "platform/threads/ThreadPool.h"
using Pool = harkwell::ThreadPool;
class Workers : public harkwell::ThreadPool { };
class Copies {
    Pool m_pool;  // planted
};
inline Workers& workers()
{
    static Workers made;  // planted
    return made;
}
"""}),
    ("a pool made as a value", {"lib/A.cpp": """#include "lib/Types.h"
void use()
{
    auto pool = QThreadPool();  // planted
    pool.start([] { });
}
"""}),
    ("work on Qt's pool by other ways", {"lib/A.cpp": """#include "lib/Types.h"
#include <QtConcurrent>
namespace qc = QtConcurrent;
void use(QFuture<int> future)
{
    future.then(QtFuture::Launch::Async, [](int) { });  // planted
    (void)qc::run([] { });  // planted
    (void)QtConcurrent::task([] { }).spawn();  // planted
}
""", "lib/B.cpp": """#include <QtConcurrent>
using namespace QtConcurrent;
void use()
{
    (void)run([] { });  // planted
}
"""}),
    ("a thread's own mark on a plain static", {"lib/A.cpp": """void use()
{
    static int calls = 0;  // planted  per-thread: each thread counts its own
    ++calls;
}
"""}),
    ("a global added under another's process-wide comment", {"lib/A.cpp": """#include <mutex>
// Process-wide: the library's one-time set-up.
std::once_flag g_once;
int g_added = 0;  // planted
"""}),
]

# (what, {path: source}): nothing here may be reported.
HARMLESS = [
    ("a value's named constructor", {"lib/A.h": """#pragma once
#include <QString>
class Range {
public:
    static Range everything();
    void extend(int by);
    bool operator==(const Range&) const = default;

private:
    int m_end = 0;
};
"""}),
    ("pointers to const text set to literals", {"lib/A.cpp": """const char* kName = "harkwell";
const char* name(int i)
{
    static const char* names[] = {"one", "two"};
    return names[i];
}
"""}),
    ("a default made from a value", {"lib/A.h": """#pragma once
#include <QLocale>
QString shown(double value, const QLocale& locale = QLocale::system());
"""}),
    ("work on a pool handed down, by any name", {"lib/A.h": """#pragma once
#include <QThreadPool>
enum class Kind { Disk, Network };
class Pools {
public:
    QThreadPool* forKind(Kind kind);
};
using Pool = QThreadPool;
""", "lib/A.cpp": """#include "lib/A.h"
#include <QtConcurrent>
using namespace QtConcurrent;
void use(Pools& pools, Kind kind, Pool& pool)
{
    (void)run(pools.forKind(kind), [] { });
    (void)QtConcurrent::task([] { }).onThreadPool(pool).spawn();
    (void)QtConcurrent::run(&pool, [] { });
}
""", "lib/B.cpp": """#include "platform/threads/ThreadPool.h"
using harkwell::ThreadPool;
void look(ThreadPool& looks)
{
    (void)looks.run([] { return 1; });
    // Process-wide: the shared pool, as the map lists.
    ThreadPool::shared().start([] { });
}
"""}),
    ("the application as a call's context or filter", {"lib/A.cpp": """#include <QCoreApplication>
void use(QObject* filter)
{
    QMetaObject::invokeMethod(qApp, [] { }, Qt::QueuedConnection);
    qApp->installEventFilter(filter);
}
"""}),
    ("the C library's extern", {"lib/A.cpp": """extern char** environ;
"""}),
    ("a Qt macro without a semicolon before a function", {"lib/A.cpp": """#include "lib/Types.h"
Q_DECLARE_METATYPE(Registry)
void use() { }
"""}),
    ("each global under its own process-wide comment, a thread's own", {"lib/A.cpp": """#include <mutex>
// Process-wide: the library's one-time set-up.
std::once_flag g_once;
// Process-wide: as the set-up it guards.
bool g_ready = false;
int next()
{
    thread_local int counter = 0;  // per-thread: each thread counts its own
    return ++counter;
}
"""}),
]


def check(name, files):
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        (root / "lib").mkdir()
        (root / "lib/Types.h").write_text(TYPES)
        expected = set()
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            expected |= {(rel, number) for number, line in enumerate(text.splitlines(), 1) if "// planted" in line}
        reported = {(rel, line) for rel, line, _ in check_composition.faults(root)}
    missed, extra = sorted(expected - reported), sorted(reported - expected)
    for rel, line in missed:
        print(f"{name}: missed {rel}:{line}")
    for rel, line in extra:
        print(f"{name}: reported but harmless {rel}:{line}")
    return not missed and not extra


def main():
    failed = [name for name, files in PLANTS + HARMLESS if not check(name, files)]
    print(f"composition forms: {len(PLANTS)} plants, {len(HARMLESS)} harmless probes, {len(failed)} wrong")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
