#include "platform/mail/XdgEmailComposer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace harkwell {

QString XdgEmailComposer::reasonFor(int code)
{
    switch (code) {
    case 2:
        return QStringLiteral("a file to attach is not there");
    case 3:
        return QStringLiteral("no mail program is set up on this computer");
    case 4:
        return QStringLiteral("the mail program did not take the message");
    case 5:
        return QStringLiteral("a file to attach cannot be read");
    default:
        return QStringLiteral("xdg-email failed (status %1)").arg(code);
    }
}

void XdgEmailComposer::compose(const QStringList& attachments, const std::optional<QString>& subject, Answered answered)
{
    // The answer goes once, whichever comes first: the exit, a start that failed, or the time after
    // which the mail program counts as started.
    auto answer = std::make_shared<Answered>(std::move(answered));
    auto say = [answer](const std::optional<MailError>& failure) {
        if (Answered once = std::exchange(*answer, {}))
            once(failure);
    };
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    if (program.isEmpty()) {
        QTimer::singleShot(0, [say] { say(MailError{QStringLiteral("xdg-email is not installed (package xdg-utils)")}); });
        return;
    }
    QStringList arguments;
    if (subject)
        arguments << QStringLiteral("--subject") << *subject;
    for (const QString& path : attachments)
        arguments << QStringLiteral("--attach") << path;
    // Unparented, and never killed: a mail program started in xdg-email's place is its child, and
    // stays open however long the user writes. The object goes once xdg-email has ended.
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process, [process, say](int code, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && code == 0)
            say(std::nullopt);
        else
            say(MailError{status == QProcess::NormalExit ? reasonFor(code) : QStringLiteral("xdg-email ended abnormally")});
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, say](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        say(MailError{QStringLiteral("xdg-email could not be started: %1").arg(process->errorString())});
        process->deleteLater();
    });
    QTimer::singleShot(kTakenAfter, process, [say] { say(std::nullopt); });
    process->start();
}

}  // namespace harkwell
