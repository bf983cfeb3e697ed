#include "platform/clock/LaunchMoment.h"

#include <atomic>
#include <limits>

namespace harkwell {

namespace {

constexpr qint64 kUnmarked = std::numeric_limits<qint64>::min();
// Process-wide: the moment this process was launched.
std::atomic<qint64> g_launched{kUnmarked};  // milliseconds since the epoch

}  // namespace

void LaunchMoment::mark(const QDateTime& moment) { g_launched.store(moment.isValid() ? moment.toMSecsSinceEpoch() : kUnmarked); }

QDateTime LaunchMoment::moment()
{
    const qint64 launched = g_launched.load();
    return launched == kUnmarked ? QDateTime() : QDateTime::fromMSecsSinceEpoch(launched);
}

}  // namespace harkwell
