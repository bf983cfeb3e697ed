/*
 * Ends the process. quitOnSignal asks Qt's loops to exit with status 0. finish passes the status
 * back unless keyring work or a poll is under way; in that case it logs synchronously and calls
 * _Exit, which runs no destructors or atexit handlers.
 */
#include "app/ProcessEnd.h"

#include "capture/CaptureCoordinator.h"

#include "foundation/HarkwellLog.h"
#include "platform/signals/QuitSignals.h"
#include "service/Keychain.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace harkwell {

void ProcessEnd::quitOnSignal(int signal)
{
    HarkwellLog::log(QStringLiteral("[harkwell] quit: %1 received; quitting now, without asking about anything")
                         .arg(QuitSignals::name(signal)));
    QCoreApplication::exit(0);
}

int ProcessEnd::finish(int status, Keychain* keychain, const CaptureCoordinator* capture)
{
    const bool keyring = keychain && keychain->workUnderWay();
    if (!keyring && !(capture && capture->pollsUnderWay()))
        return status;
    // Written here and now: with the application object gone, the log's queue no longer runs.
    HarkwellLog::logNow(keyring
                            ? QStringLiteral("[harkwell] quit: a keyring call is still under way; the process ends without it")
                            : QStringLiteral("[harkwell] quit: a folder's poll is still under way; the process ends without it"));
    // Flushes all C streams first, since _Exit skips the flushing that a normal exit would do.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace harkwell
