/*
 * Sends paths that may hang to the helper and all others to the local probe.
 */
#include "platform/media/MountAwareDurationProbe.h"

#include "platform/files/FileHelper.h"

namespace harkwell {

std::optional<double> MountAwareDurationProbe::duration(const QString& path)
{
    // When the helper gives no answer at all, value_or turns that into nothing, just as for a file
    // that cannot be read.
    return m_helper.mayHang(path) ? m_helper.duration(path).value_or(std::nullopt) : m_local.duration(path);
}

}  // namespace harkwell
