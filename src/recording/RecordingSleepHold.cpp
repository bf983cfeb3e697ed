/*
 * Tracks in m_held whether the idle-sleep hold is taken, so repeated hold() or release() calls
 * reach power management at most once. refused() clears the flag without releasing.
 */
#include "recording/RecordingSleepHold.h"

#include "platform/threads/MainThread.h"

#include "platform/power/PowerManagement.h"
#include "recording/RecorderLog.h"

namespace harkwell {

void RecordingSleepHold::hold()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // With no power management m_held stays false, so release() never uses the null pointer.
    if (m_held || !m_power)
        return;
    m_power->holdIdleSleep(QStringLiteral("harkwell is recording audio"));
    m_held = true;
}

void RecordingSleepHold::refused(const PowerError& error)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_held)
        return;
    m_held = false;
    RecorderLog::write(QStringLiteral("could not hold the sleep assertion (%1)").arg(error.text));
}

void RecordingSleepHold::release()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_held)
        return;
    m_power->releaseIdleSleep();
    m_held = false;
}

}  // namespace harkwell
