/*
 * Prefixes every recorder message and passes it to the application log.
 */
#include "recording/RecorderLog.h"

#include "foundation/HarkwellLog.h"

namespace harkwell::RecorderLog {

void write(const QString& message) { HarkwellLog::log(QStringLiteral("[harkwell] recorder: ") + message); }

}  // namespace harkwell::RecorderLog
