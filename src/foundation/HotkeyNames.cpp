/*
 * Stores both key names and signals the windows only on a real change.
 */
#include "foundation/HotkeyNames.h"

#include "platform/threads/MainThread.h"

namespace harkwell {

void HotkeyNames::set(const QString& search, const QString& record)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // An unchanged pair emits nothing, so windows do not redo their labels.
    if (search == m_search && record == m_record)
        return;
    m_search = search;
    m_record = record;
    emit changed();
}

}  // namespace harkwell
