#include "platform/childprocess/HandOver.h"

#include "platform/threads/MainThread.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace harkwell {

bool HandOver::start(
    const QString& tool, const QStringList& arguments, std::chrono::milliseconds takenAfter, Reasons reasons, Answered answered)
{
    HARKWELL_ASSERT_MAIN_THREAD();  // the keeper's thread, whose event loop hears the tool end
    const QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty())
        return false;
    // The answer goes once, whichever comes first.
    auto answer = std::make_shared<Answered>(std::move(answered));
    auto say = [answer](const std::optional<QString>& failure) {
        if (Answered once = std::exchange(*answer, {}))
            once(failure);
    };
    // The object goes once the tool has ended, however long after its answer. Until then it is held
    // by a keeper that is never destroyed: at exit a tool still running is left to run (the program
    // it started may be the user's open viewer), never killed with the application's objects.
    // process-wide: the tools are this process's children to its end, whoever asked for them.
    static QObject* const keeper = new QObject;
    auto* process = new QProcess(keeper);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process,
        [process, say, tool, reasons = std::move(reasons)](int code, QProcess::ExitStatus status) {
            if (status == QProcess::NormalExit && code == 0)
                say(std::nullopt);
            else
                say(status == QProcess::NormalExit ? reasons(code) : QStringLiteral("%1 ended abnormally").arg(tool));
            process->deleteLater();
        });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, say, tool](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        say(QStringLiteral("%1 could not be started: %2").arg(tool, process->errorString()));
        process->deleteLater();
    });
    QTimer::singleShot(takenAfter, process, [say] { say(std::nullopt); });
    process->start();
    return true;
}

}  // namespace harkwell
