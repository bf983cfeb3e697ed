#include "platform/childprocess/ProcessError.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace harkwell {

namespace {

QString refusalText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// What a refused start means, as the user can act on it; empty for a refusal nobody can.
struct Meaning {
    QString said;
    QString step;  // what to do, when a step helps
};

Meaning meaningOf(int error)
{
    // An update replaces or removes the program file under the running process; a new start runs
    // what it put there.
    const QString reopen = QStringLiteral("an update may have replaced it: quit harkwell and open it again");
    switch (error) {
    case EAGAIN:
        return {QStringLiteral("too many processes are running"), {}};
    case ENOMEM:
        return {QStringLiteral("this computer is out of memory"), {}};
    case EMFILE:
        return {QStringLiteral("harkwell has too many files open"), {}};
    case ENFILE:
        return {QStringLiteral("this computer has too many files open"), {}};
    case ENOENT:
        return {QStringLiteral("harkwell's program file is missing"), reopen};
    case EACCES:
        return {QStringLiteral("harkwell's program file may not be run"), reopen};
    case ENOEXEC:
        return {QStringLiteral("harkwell's program file cannot be run"), reopen};
    default:
        return {};
    }
}

}  // namespace

ProcessError ProcessError::notStarted(const QByteArray& program, int error)
{
    return ProcessError{QStringLiteral("Could not start %1: %2").arg(QFile::decodeName(program), refusalText(error)), error};
}

std::optional<QString> ProcessError::limitReached(int error)
{
    if (error != EMFILE && error != ENFILE && error != ENOMEM)
        return std::nullopt;
    return meaningOf(error).said + QStringLiteral(" (") + refusalText(error) + QLatin1Char(')');
}

QString ProcessError::startFailureOf(const QString& what) const
{
    if (startError == 0)
        return text;
    const Meaning meaning = meaningOf(startError);
    QString said = what + QStringLiteral(" could not start: ");
    if (meaning.said.isEmpty())
        return said + refusalText(startError);
    said += meaning.said + QStringLiteral(" (") + refusalText(startError) + QLatin1Char(')');
    return meaning.step.isEmpty() ? said : said + QStringLiteral("; ") + meaning.step;
}

}  // namespace harkwell
