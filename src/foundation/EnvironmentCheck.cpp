#include "foundation/EnvironmentCheck.h"

#include "platform/defaults/Defaults.h"
#include "platform/notifications/Notifications.h"
#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadPool.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

namespace harkwell {

namespace {

// A child past its limit is killed and reaped, never left running behind the check.
void endChild(QProcess& child)
{
    child.kill();
    child.waitForFinished(1000);
}

}  // namespace

QString EnvironmentCheck::notifiedKey(const QString& id) { return QLatin1String(kNotifiedKeyPrefix) + id; }

void EnvironmentCheck::notifyOnce(Notifications& notifications, const QString& id, const QString& title, const QString& body)
{
    Defaults defaults = Defaults::standard();
    const QString key = notifiedKey(id);
    if (defaults.boolValue(key))
        return;
    defaults.setBool(key, true);

    NotificationRequest request;
    request.identifier = QStringLiteral("env.") + id;
    request.title = title;
    request.body = body;
    request.sound = false;

    // A notice nobody saw (no notification service, or one that refused it) is owed still: its
    // flag goes again, off the main thread as the defaults file is written.
    // Process-wide: on the shared pool (hw.pool), named in main().
    const auto unsent = [key] { ThreadPool::shared().start([key] { Defaults::standard().remove(key); }); };
    // Callers run on worker queues; the centre is asked on its own thread.
    QPointer<Notifications> centre = &notifications;
    QMetaObject::invokeMethod(centre, [centre, request, unsent] {
        if (!centre)
            return;
        centre->requestAuthorization([centre, request, unsent](bool granted) {
            if (!centre || !granted)
                return unsent();
            centre->add(request, [unsent](std::expected<void, NotificationError> added) {
                if (!added)
                    unsent();
            });
        });
    });
}

QStringList EnvironmentCheck::extraSearchPaths()
{
    return {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/opt/local/bin")};
}

QString EnvironmentCheck::expandedPath(const QString& pathVariable, const QStringList& extraSearchPaths)
{
    QStringList parts = pathVariable.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    parts += extraSearchPaths;
    return parts.join(QLatin1Char(':'));
}

std::optional<QString> EnvironmentCheck::resolve(const QString& name)
{
    const QString path
        = qEnvironmentVariableIsSet("PATH") ? qEnvironmentVariable("PATH") : QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");
    return resolve(name, extraSearchPaths(), path);
}

std::optional<QString> EnvironmentCheck::resolve(
    const QString& name, const QStringList& extraSearchPaths, const QString& pathVariable, std::chrono::milliseconds limit)
{
    for (const QString& folder : extraSearchPaths) {
        const QFileInfo candidate(folder + QLatin1Char('/') + name);
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.filePath();
    }

    // The search path and the name reach the shell as positional parameters, never as script text.
    QProcess shell;
    shell.setStandardErrorFile(QProcess::nullDevice());
    shell.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("PATH=\"$1\" command -v \"$2\" 2>/dev/null"),
                                                 QStringLiteral("bash"), expandedPath(pathVariable, extraSearchPaths), name});
    if (!shell.waitForStarted(int(limit.count())))
        return std::nullopt;
    if (!shell.waitForFinished(int(limit.count()))) {
        endChild(shell);
        return std::nullopt;
    }

    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString output = decoder.decode(shell.readAllStandardOutput());
    if (decoder.hasError())
        return std::nullopt;
    const QString trimmed = output.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

std::optional<QString> EnvironmentCheck::python3Path()
{
    static const std::optional<QString> path = resolve(QStringLiteral("python3"));
    return path;
}

std::optional<QString> EnvironmentCheck::timeoutPath()
{
    static const std::optional<QString> path = [] {
        const auto timeout = resolve(QStringLiteral("timeout"));
        return timeout ? timeout : resolve(QStringLiteral("gtimeout"));
    }();
    return path;
}

std::optional<QString> EnvironmentCheck::checkFolioizeEnvironment() { return checkFolioizeEnvironment(python3Path()); }

std::optional<QString> EnvironmentCheck::checkFolioizeEnvironment(
    const std::optional<QString>& python3, std::chrono::milliseconds limit)
{
    if (!python3)
        return QStringLiteral("python3 not found -- install via `sudo apt install python3`");

    QProcess python;
    python.setStandardOutputFile(QProcess::nullDevice());
    python.start(*python3, {QStringLiteral("-c"), QStringLiteral("import markdown, weasyprint")});
    if (!python.waitForStarted(int(limit.count())))
        return QStringLiteral("python3 failed to launch: ") + python.errorString();
    if (!python.waitForFinished(int(limit.count()))) {
        endChild(python);
        return QStringLiteral("folioize environment check timed out: python3 did not finish its imports within %1 s")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    if (python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0)
        return std::nullopt;

    QStringDecoder decoder(QStringDecoder::Utf8);
    QString standardError = decoder.decode(python.readAllStandardError());
    if (decoder.hasError())
        standardError.clear();
    return folioizeFailureText(standardError);
}

QString EnvironmentCheck::folioizeFailureText(const QString& standardError)
{
    static const QRegularExpression missingModule(QStringLiteral("No module named ['\"]([^'\"]+)['\"]"));
    const QRegularExpressionMatch match = missingModule.match(standardError);
    if (!match.hasMatch())
        return QStringLiteral("folioize environment check failed");
    QString module = match.captured(0);
    module.remove(QStringLiteral("No module named "));
    module.remove(QLatin1Char('\''));
    module.remove(QLatin1Char('"'));
    // Debian's Python refuses pip's installs into the system (PEP 668); its packages carry both.
    return QStringLiteral("folioize: missing Python module `%1` -- run `sudo apt install python3-markdown python3-weasyprint`")
        .arg(module);
}

void EnvironmentCheck::runAtLaunch()
{
    // These lines go to the system log only, not to the log file.
    SystemLog::write(QStringLiteral("[harkwell] env: python3=%1").arg(python3Path().value_or(QStringLiteral("<missing>"))));
    SystemLog::write(QStringLiteral("[harkwell] env: timeout=%1")
                         .arg(timeoutPath().value_or(QStringLiteral("<missing, falling back to bare find>"))));
    // The PDF export is optional: what it lacks is told in the search panel when a PDF is asked
    // for, with the command that installs it, not in a notice at start that nobody asked for.
    if (const auto problem = checkFolioizeEnvironment())
        SystemLog::write(QStringLiteral("[harkwell] env: %1").arg(*problem));
}

}  // namespace harkwell
