#include "app/AppAction.h"
#include "app/AppIdentity.h"
#include "app/CommandLine.h"
#include "app/HarkwellApp.h"
#include "app/LayoutMoveReport.h"
#include "app/LiveAppServices.h"
#include "foundation/HarkwellLog.h"
#include "platform/activation/ActivationToken.h"
#include "platform/clock/LaunchMoment.h"
#include "platform/display/DisplayReach.h"
#include "platform/instance/DBusInstanceChannel.h"
#include "platform/instance/InstanceLock.h"
#include "platform/limits/ProcessLimits.h"
#include "platform/memory/HeapRelease.h"
#include "platform/notifications/Notifications.h"
#include "platform/paths/LayoutMove.h"
#include "platform/paths/Paths.h"
#include "platform/schemes/SchemeHandlers.h"
#include "platform/signals/QuitSignals.h"
#include "service/Keychain.h"

#include <QApplication>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {

using namespace harkwell;

// A later launch hands what it was asked to the running instance, which may still be starting.
constexpr std::chrono::seconds kHandOverWait{10};

void print(std::FILE* stream, const QString& text) { std::fputs(text.toLocal8Bit().constData(), stream); }

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything that may wait: a file a watched folder gets from now on is a new one.
    LaunchMoment::mark();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // Help and version touch nothing: no display, no files, no bus.
    const CommandLine command = CommandLine::parse(arguments);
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
    const AppAction action = command.action.value_or(AppAction::Activate);

    // Pooled threads take their pool's name when they start: name the shared pool before any.
    QThreadPool::globalInstance()->setObjectName(QStringLiteral("hw.pool"));
    HeapRelease::keepFewFreePages();
    // Before any thread: a large vault's walk and the capture's watches need more descriptors than
    // a desktop session gives a program by default.
    ProcessLimits::raiseDescriptorLimit();
    // Nothing runs where no lock file is, so nothing is to quit; starting only to quit would be a
    // surprise, and so would the folders made for the lock.
    if (action == AppAction::Quit && !QFileInfo::exists(Paths::instanceLockFile()))
        return 0;
    // A later launch only hands its action over: it needs the bus, not a display, so that
    // `harkwell --quit` works from a terminal without one.
    InstanceLock lock(Paths::instanceLockFile());
    if (const auto held = lock.acquire(); !held) {
        QCoreApplication handing(argc, argv);
        DBusInstanceChannel toRunning;
        // The window the running one raises for this launch takes the token the desktop gave it.
        const auto handed = toRunning.send(
            AppActions::name(action), qEnvironmentVariable(ActivationToken::kEnvironmentVariable), kHandOverWait);
        if (!handed) {
            HarkwellLog::log(
                QStringLiteral("[harkwell] launch: %1, and %2; this start quits").arg(held.error().text, handed.error().text));
            HarkwellLog::waitUntilWritten();
            print(stderr, QStringLiteral("harkwell: harkwell is already running, and %1.\n").arg(handed.error().text));
            return 1;
        }
        return 0;
    }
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
    QApplication::setQuitOnLastWindowClosed(false);
    // The instance's name first: a later launch (`harkwell --quit`) reaches this one however long
    // what follows takes. What it asks before the application is made waits for it.
    DBusInstanceChannel channel;
    QList<std::pair<QString, QString>> askedEarly;
    QMetaObject::Connection early = QObject::connect(
        &channel, &InstanceChannel::actionRequested, &app, [&askedEarly](const QString& name, const QString& token) {
            askedEarly.append({name, token});
        });
    if (const auto listening = channel.listen(); !listening)
        HarkwellLog::log(
            QStringLiteral("[harkwell] launch: later launches cannot reach this one: %1").arg(listening.error().text));

    LayoutMoveReport::report(LayoutMove::run(Paths::libraryLayout()));

    // A logout, Ctrl+C or a closed terminal quits as the menu's Quit does, so that what is under way
    // (a recording, the capture queues) closes in order rather than being cut off.
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &app, [](int signal) {
        HarkwellLog::log(QStringLiteral("[harkwell] quit: %1 received; quitting").arg(QuitSignals::name(signal)));
        QCoreApplication::quit();
    });
    if (const auto installed = quitSignals.install(); !installed)
        HarkwellLog::log(QStringLiteral("[harkwell] quit: %1").arg(installed.error().text));

    LiveAppServices services;
    XdgSchemeHandlers schemeHandlers;
    HarkwellApp harkwell(services, Notifications::current(), schemeHandlers);
    const auto performNamed = [&harkwell](const QString& name, const QString& token) {
        if (const auto requested = AppActions::fromName(name))
            harkwell.perform(*requested, token);
        else
            HarkwellLog::log(QStringLiteral("[harkwell] launch: another launch asked for \"%1\", which is no action").arg(name));
    };
    QObject::disconnect(early);
    QObject::connect(&channel, &InstanceChannel::actionRequested, &harkwell, performNamed);
    harkwell.start();
    // Started for an action, or asked for one while starting: done once the application runs.
    QTimer::singleShot(0, &harkwell, [&harkwell, performNamed, askedEarly, action, started = command.action.has_value()] {
        if (started)
            harkwell.perform(action);
        for (const auto& [name, token] : askedEarly)
            performNamed(name, token);
    });
    const int status = app.exec();
    // A disconnect just before Quit still forgets the token, unless the keyring keeps it waiting.
    if (!services.keychain().finishTokenWrites(std::chrono::seconds(1)))
        HarkwellLog::log(QStringLiteral(
            "[harkwell] quit: the keyring did not answer within 1 s; the device token's last change may not be stored"));
    HarkwellLog::log(QStringLiteral("[harkwell] quit: done"));
    HarkwellLog::waitUntilWritten();
    return status;
}
