// A process that ends as harkwell does while a folder's poll waits on its disk: the folder's
// listing is held. "ready" on standard output says the poll is under way; a line on standard input
// ends the process through the application's last step. Then, after everything exit destroys, the
// listing is let go and the poll's end waited for: under AddressSanitizer, a poll using what exit
// destroyed is caught.
#include "app/ProcessEnd.h"
#include "capture/CaptureCoordinator.h"
#include "capture/CaptureStateStore.h"
#include "foundation/HarkwellLog.h"
#include "foundation/WatchedFolder.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/FakeClock.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/FakeFileSystem.h"
#include "platform/media/FakeDurationProbe.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace harkwell;

namespace {

// Made before every other static object, so destroyed after all of them.
struct AfterEverything {
    ~AfterEverything()
    {
        if (!files || !coordinator)
            return;
        files->releaseListing(folder);
        for (int i = 0; i < 2000 && coordinator->pollsUnderWay(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FakeFileSystem* files = nullptr;
    const CaptureCoordinator* coordinator = nullptr;
    QString folder;
};
AfterEverything afterEverything __attribute__((init_priority(101)));

}  // namespace

int main(int argc, char** argv)
{
    const CaptureCoordinator* capture = nullptr;
    {
        QCoreApplication app(argc, argv);
        HarkwellLog::log(QStringLiteral("[harkwell] launch: the poll's exit test"));  // the log in use, as in the application
        // As the application makes them: never destroyed.
        const QString folder = QDir::home().filePath(QStringLiteral("Slow"));
        QDir().mkpath(folder);
        auto* clock = new FakeClock;
        auto* files = new FakeFileSystem;
        auto* durations = new FakeDurationProbe;
        auto* runner = new SpawnProcessRunner;
        auto* durationThreads = new ThreadPool;
        auto* stuckMounts = new StuckMounts;
        auto* notifications = new FakeNotifications;
        auto* store = new CaptureStateStore(Paths::stateFile(), Paths::legacyWatcherStateFile(), *clock);
        const QList<WatchedFolder> folders{WatchedFolder::generic(folder, QStringLiteral("Slow"))};
        // Indexed at an earlier start: the first tick polls it.
        store->markSeen(QString::fromLatin1(CaptureStateStore::kIndexMarker), QString(), folders.first().id, clock->now());
        auto* coordinator = new CaptureCoordinator(
            *store, CaptureProbes{*files, *durations, *clock, *runner, *durationThreads, *stuckMounts},
            [folders] { return folders; }, *notifications, std::chrono::hours(1));
        files->holdListing(folder);
        afterEverything.files = files;
        afterEverything.coordinator = coordinator;
        afterEverything.folder = folder;
        coordinator->start();
        for (int i = 0; i < 6000 && !coordinator->pollsUnderWay(); ++i) {
            QCoreApplication::processEvents();
            if (clock->pendingSleepers() > 0)
                clock->advance(CaptureCoordinator::kFirstTick);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        capture = coordinator;
        std::puts("ready");
        std::fflush(stdout);
        char line[16];
        (void)std::fgets(line, sizeof line, stdin);
    }
    return ProcessEnd::finish(0, nullptr, capture);
}
