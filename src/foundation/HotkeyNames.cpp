#include "foundation/HotkeyNames.h"

#include "platform/threads/MainThread.h"

namespace harkwell {

HotkeyNames& HotkeyNames::shared()
{
    static HotkeyNames* names = new HotkeyNames;
    return *names;
}

void HotkeyNames::set(const QString& search, const QString& record, bool available)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_search = search;
    m_record = record;
    m_available = available;
}

}  // namespace harkwell
