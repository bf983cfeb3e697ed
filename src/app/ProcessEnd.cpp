#include "app/ProcessEnd.h"

#include "foundation/HarkwellLog.h"
#include "service/Keychain.h"

#include <cstdio>
#include <cstdlib>

namespace harkwell {

int ProcessEnd::finish(int status, Keychain* keychain)
{
    if (!keychain || !keychain->workUnderWay())
        return status;
    HarkwellLog::log(QStringLiteral("[harkwell] quit: a keyring call is still under way; the process ends without it"));
    HarkwellLog::waitUntilWritten();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace harkwell
