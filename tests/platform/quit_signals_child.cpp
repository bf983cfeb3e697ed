// A process that takes the quit signals as the application does, for the signal tests: with "idle"
// its event loop runs and a quit request ends it with status 0; with "busy" its main thread never
// returns to the event loop, as when it is stuck in a long call. "ready" on standard output says
// the handlers are in place.
#include "platform/signals/QuitSignals.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    harkwell::QuitSignals quitSignals;
    if (!quitSignals.install())
        return 2;
    QObject::connect(&quitSignals, &harkwell::QuitSignals::quitRequested, &app, [] { QCoreApplication::exit(0); });
    std::puts("ready");
    std::fflush(stdout);
    if (argc > 1 && std::strcmp(argv[1], "busy") == 0)
        for (;;)
            ::pause();
    return app.exec();
}
