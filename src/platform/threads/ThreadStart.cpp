/*
 * Turns a refused thread start into a sentence naming the system's reason, for the caller to log.
 */
#include "platform/threads/ThreadStart.h"

namespace harkwell {

QString ThreadStart::reason(const std::system_error& error)
{
    return QStringLiteral("no thread could be started (%1)").arg(QString::fromStdString(error.code().message()));
}

}  // namespace harkwell
