#include "app/AppAction.h"
#include "app/AppIdentity.h"
#include "app/CommandLine.h"
#include "app/HarkwellApp.h"
#include "app/LayoutMoveReport.h"
#include "app/LiveAppServices.h"
#include "app/ProcessEnd.h"
#include "capture/CaptureCoordinator.h"
#include "foundation/HarkwellLog.h"
#include "platform/activation/ActivationToken.h"
#include "platform/clock/LaunchMoment.h"
#include "platform/display/DisplayReach.h"
#include "platform/files/FileHelper.h"
#include "platform/files/FileHelperChild.h"
#include "platform/instance/DBusInstanceChannel.h"
#include "platform/instance/InstanceLock.h"
#include "platform/limits/ProcessLimits.h"
#include "platform/media/MediaCodecs.h"
#include "platform/memory/HeapRelease.h"
#include "platform/notifications/FreedesktopNotifications.h"
#include "platform/paths/LayoutMove.h"
#include "platform/paths/Paths.h"
#include "platform/signals/QuitSignals.h"
#include "platform/threads/ThreadPool.h"
#include "service/Keychain.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace harkwell;

// A later launch hands what it was asked to the running instance, which may still be starting.
constexpr std::chrono::seconds kHandOverWait{10};
// How long a launch the running instance took nothing from waits for it to end: one quitting gives
// the commands it started their grace, and ends within seconds.
constexpr std::chrono::seconds kEndingWait{10};

// What later launches asked for while this one was starting: an action's name and its activation token.
using AskedActions = QList<std::pair<QString, QString>>;

void print(std::FILE* stream, const QString& text) { std::fputs(text.toLocal8Bit().constData(), stream); }

QStringList argumentsOf(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// The exit status of a command line answered without running (help, version, a mistake), or
// nothing for one that runs.
std::optional<int> answerWithoutRunning(const CommandLine& command)
{
    switch (command.mode) {
    case CommandLine::Mode::Help:
        print(stdout, CommandLine::helpText());
        return 0;
    case CommandLine::Mode::Version:
        print(stdout, CommandLine::versionText());
        return 0;
    case CommandLine::Mode::Invalid:
        print(stderr, command.error + QLatin1Char('\n'));
        return 2;
    case CommandLine::Mode::Run:
        break;
    }
    return std::nullopt;
}

void prepareProcess()
{
    // Pooled threads take their pool's name when they start: name the shared pool before any.
    ThreadPool::shared().setObjectName(QStringLiteral("hw.pool"));
    ThreadPool::shared().setLog(&HarkwellLog::log);
    HeapRelease::keepFewFreePages();
    // Before any thread: a large vault's walk and the capture's watches need more descriptors than
    // a desktop session gives a program by default.
    ProcessLimits::raiseDescriptorLimit();
}

// A launch the running instance took nothing from: it may be ending (a quit under way, the
// commands it started given their grace), so once its lock is free, within kEndingWait, this
// launch starts afresh in its place with the same request; a quit is done then. The exit status
// when it cannot.
int startInPlaceOfAnEnding(
    std::vector<char*>& started, AppAction action, const QStringList& lockFiles, const QString& held, const QString& why)
{
    const auto deadline = std::chrono::steady_clock::now() + kEndingWait;
    for (;;) {
        bool free = false;
        {
            InstanceLock probe(lockFiles);  // let go again as it ends, for the fresh start to take
            free = probe.acquire().has_value();
        }
        if (free && action == AppAction::Quit) {
            HarkwellLog::log(QStringLiteral("[harkwell] launch: %1, which took nothing and has ended since; nothing is "
                                            "left to quit")
                                 .arg(held));
            HarkwellLog::waitUntilWritten();
            return 0;
        }
        if (free) {
            HarkwellLog::log(QStringLiteral("[harkwell] launch: %1, which took nothing and has ended since; this start "
                                            "takes its place")
                                 .arg(held));
            HarkwellLog::waitUntilWritten();
            ::execv("/proc/self/exe", started.data());
            print(stderr,
                QStringLiteral("harkwell: could not start again: %1.\n").arg(QString::fromLocal8Bit(std::strerror(errno))));
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    HarkwellLog::log(QStringLiteral("[harkwell] launch: %1, and %2; this start quits").arg(held, why));
    HarkwellLog::waitUntilWritten();
    print(stderr, QStringLiteral("harkwell: harkwell is already running, and %1.\n").arg(why));
    return 1;
}

// Hands `action` to the instance holding the lock (`held` says so); the exit status of this launch.
int handOver(int& argc, char* argv[], AppAction action, const QStringList& lockFiles, const QString& held)
{
    // As started: the hand-over's application takes its own options out of argv.
    std::vector<char*> started(argv, argv + argc + 1);
    QCoreApplication handing(argc, argv);
    DBusInstanceChannel toRunning(QDBusConnection::sessionBus());
    // The window the running one raises for this launch takes the token the desktop gave it.
    const auto handed = toRunning.send(AppActions::name(action), ActivationToken::fromEnvironment(), kHandOverWait);
    if (!handed)
        return startInPlaceOfAnEnding(started, action, lockFiles, held, handed.error().text);
    // Taken, and the running one is waiting for something (the user's answer to a question).
    if (handed->isEmpty())
        return 0;
    print(stdout, QStringLiteral("harkwell: %1\n").arg(*handed));
    if (action != AppAction::Quit)
        return 0;
    // A quit is done only once the running one has ended: an answer that keeps Settings open
    // drops it, and this command says so rather than reporting a quit that never came.
    std::fflush(stdout);
    if (const auto ended = toRunning.waitForQuit(); !ended) {
        print(stderr, QStringLiteral("harkwell: did not quit: %1.\n").arg(ended.error().text));
        return 1;
    }
    return 0;
}

// Listens for later launches at once, keeping what they ask until the application is made; the
// connection that keeps them.
QMetaObject::Connection listenEarly(DBusInstanceChannel& channel, QApplication& app, AskedActions& askedEarly)
{
    QMetaObject::Connection early = QObject::connect(
        &channel, &InstanceChannel::actionRequested, &app, [&askedEarly](const QString& name, const QString& token) {
            askedEarly.append({name, token});
        });
    if (const auto listening = channel.listen(); !listening)
        HarkwellLog::log(
            QStringLiteral("[harkwell] launch: later launches cannot reach this one: %1").arg(listening.error().text));
    return early;
}

void installQuitSignals(QuitSignals& quitSignals, QApplication& app)
{
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &app, &ProcessEnd::quitOnSignal);
    if (const auto installed = quitSignals.install(); !installed)
        HarkwellLog::log(QStringLiteral("[harkwell] quit: %1").arg(installed.error().text));
}

void performNamed(HarkwellApp& harkwell, const QString& name, const QString& token)
{
    if (const auto requested = AppActions::fromName(name))
        harkwell.perform(*requested, token);
    else
        HarkwellLog::log(QStringLiteral("[harkwell] launch: another launch asked for \"%1\", which is no action").arg(name));
}

// Later launches' actions go to the application from now on, no longer to the early list.
void listenWith(HarkwellApp& harkwell, DBusInstanceChannel& channel, const QMetaObject::Connection& early)
{
    QObject::disconnect(early);
    QObject::connect(&channel, &InstanceChannel::actionRequested, &harkwell,
        [&harkwell](const QString& name, const QString& token) { performNamed(harkwell, name, token); });
    QObject::connect(&harkwell, &HarkwellApp::quitDropped, &channel, &InstanceChannel::tellQuitDropped);
    channel.setNotes([&harkwell](const QString& name) {
        const auto action = AppActions::fromName(name);
        return action ? harkwell.noteFor(*action) : QString();
    });
}

// Started for an action, or asked for one while starting: done once the application runs.
void performOnceRunning(HarkwellApp& harkwell, std::optional<AppAction> started, const AskedActions& askedEarly)
{
    QTimer::singleShot(0, &harkwell, [&harkwell, started, askedEarly] {
        if (started)
            harkwell.perform(*started);
        for (const auto& [name, token] : askedEarly)
            performNamed(harkwell, name, token);
    });
}

void finishQuit(Keychain& keychain)
{
    // A disconnect just before Quit still forgets the token, unless the keyring keeps it waiting.
    if (!keychain.finishTokenWrites(std::chrono::seconds(1)))
        HarkwellLog::log(QStringLiteral(
            "[harkwell] quit: the keyring did not answer within 1 s; the device token's last change may not be stored"));
    HarkwellLog::log(QStringLiteral("[harkwell] quit: done"));
    HarkwellLog::waitUntilWritten();
}

}  // namespace

namespace {

// The application's run; `keychain` and `capture` are set to the process's once there are.
int runApplication(int argc, char* argv[], Keychain*& keychain, const CaptureCoordinator*& capture)
{
    // Before anything that may wait: a file a watched folder gets from now on is a new one.
    LaunchMoment::mark(QDateTime::currentDateTime());
    // Help and version touch nothing: no display, no files, no bus.
    const CommandLine command = CommandLine::parse(argumentsOf(argc, argv));
    if (const auto answered = answerWithoutRunning(command))
        return *answered;
    const AppAction action = command.action.value_or(AppAction::Activate);

    prepareProcess();
    // Nothing runs where no lock file is, so nothing is to quit; starting only to quit would be a
    // surprise, and so would the folders made for the lock.
    const QStringList lockFiles = Paths::instanceLockFiles();
    if (action == AppAction::Quit && std::ranges::none_of(lockFiles, [](const QString& file) { return QFileInfo::exists(file); }))
        return 0;
    // A later launch only hands its action over: it needs the bus, not a display, so that
    // `harkwell --quit` works from a terminal without one.
    InstanceLock lock(lockFiles);
    if (const auto held = lock.acquire(); !held)
        return handOver(argc, argv, action, lockFiles, held.error().text);
    // Nothing runs, so nothing is to quit; starting only to quit would be a surprise.
    if (action == AppAction::Quit)
        return 0;
    // Without a display Qt would abort; the lock goes with this return.
    if (const auto display = DisplayReach::check(); !display) {
        print(stderr, QStringLiteral("harkwell: %1.\n").arg(display.error()));
        return 1;
    }

    QApplication app(argc, argv);
    AppIdentity::apply();
    ActivationToken::adoptStarted();
    QApplication::setQuitOnLastWindowClosed(false);
    // The instance's name first: a later launch (`harkwell --quit`) reaches this one however long
    // what follows takes. What it asks before the application is made waits for it.
    DBusInstanceChannel channel(QDBusConnection::sessionBus());
    AskedActions askedEarly;
    const QMetaObject::Connection early = listenEarly(channel, app, askedEarly);

    // The process's notification centre: the desktop's service over D-Bus, from the move's notices
    // on. Parented to the application so it goes away while the bus connection is still usable.
    auto* notifications = new FreedesktopNotifications(QDBusConnection::sessionBus(), &app);
    LayoutMoveReport::report(LayoutMove::run(Paths::libraryLayout()), *notifications);

    // A logout, Ctrl+C or a closed terminal ends the loop as the menu's Quit does, so that what is
    // under way (a recording, the capture queues) closes in order rather than being cut off; but it
    // asks nothing first, whatever the settings window holds.
    QuitSignals quitSignals;
    installQuitSignals(quitSignals, app);

    LiveAppServices services(*notifications);
    keychain = &services.keychain();
    HarkwellApp harkwell(services, *notifications, services.schemeHandlers());
    listenWith(harkwell, channel, early);
    harkwell.start();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &harkwell, [&services] { services.logUnsavedSettings(); });
    performOnceRunning(harkwell, command.action, askedEarly);
    const int status = app.exec();
    services.endAfterTranscriptCommands();
    finishQuit(services.keychain());
    capture = services.captureCoordinator();
    return status;
}

}  // namespace

int main(int argc, char* argv[])
{
    // A child started to look at a file off the local disks: nothing of the application is made.
    if (argc > 1 && std::strcmp(argv[1], FileHelper::kOption) == 0)
        return FileHelperChild::run(QList<QByteArray>(argv + 2, argv + argc));
    // Before an update can replace it: the codecs that came with this binary.
    MediaCodecs::hold();
    Keychain* keychain = nullptr;  // never destroyed
    const CaptureCoordinator* capture = nullptr;
    const int status = runApplication(argc, argv, keychain, capture);
    return ProcessEnd::finish(status, keychain, capture);
}
