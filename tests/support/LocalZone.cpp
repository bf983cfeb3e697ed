/*
 * Switches the process's time zone through TZ while the object lives, then restores the earlier
 * value or unsets it.
 */
#include "support/LocalZone.h"

#include <QtGlobal>

#include <ctime>

namespace harkwell::test {

LocalZone::LocalZone(const QByteArray& zone) : m_hadZone(qEnvironmentVariableIsSet("TZ")), m_oldZone(qgetenv("TZ"))
{
    qputenv("TZ", zone);
    // tzset makes the C library's local-time conversions reread TZ now.
    tzset();
}

LocalZone::~LocalZone()
{
    if (m_hadZone)
        qputenv("TZ", m_oldZone);
    else
        qunsetenv("TZ");
    tzset();
}

}  // namespace harkwell::test
