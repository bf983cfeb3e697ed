// A process that runs after-transcript commands as the application does, for the test of a hard
// end: `count` commands at once that end by themselves, then, once all have, one that keeps a job
// running (its process id goes into job.pid in the vault). A first quit signal is only said
// ("asked" on standard output); the second is the hard end, which must take that job along.
#include "pipeline/AfterTranscriptCommand.h"
#include "platform/clock/Clock.h"
#include "platform/signals/QuitSignals.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace harkwell;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    QuitSignals quitSignals;
    if (!quitSignals.install())
        return 3;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &app, [] {
        std::puts("asked");
        std::fflush(stdout);
    });
    const int count = std::atoi(argv[1]);
    const QString vault = QString::fromLocal8Bit(argv[2]);
    SystemClock clock;
    QString command = QStringLiteral("true");
    AfterTranscriptCommand runner(clock, [&] { return AfterTranscriptCommand::Setup{command, vault}; });
    for (int i = 0; i < count; ++i)
        runner.transcriptWritten(QStringLiteral("ended-%1").arg(i));

    QTimer looking;
    QObject::connect(&looking, &QTimer::timeout, &app, [&] {
        for (int i = 0; i < count; ++i)
            if (runner.isRunning(QStringLiteral("ended-%1").arg(i)))
                return;
        looking.stop();
        command = QStringLiteral("sleep 300 & echo $! > job.pid; wait");
        runner.transcriptWritten(QStringLiteral("running"));
    });
    looking.start(10);
    return app.exec();
}
