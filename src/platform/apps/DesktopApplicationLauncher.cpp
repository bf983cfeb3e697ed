/*
 * Launcher that finds no application running or installed, and answers every open at once, on the
 * calling thread, with a failure that names the location.
 */
#include "platform/apps/DesktopApplicationLauncher.h"

namespace harkwell {

bool DesktopApplicationLauncher::isRunning(const QString&) { return false; }

std::optional<QString> DesktopApplicationLauncher::locate(const QString&) { return std::nullopt; }

void DesktopApplicationLauncher::openHidden(const QString& location, std::function<void(std::optional<QString>)> done)
{
    done(QStringLiteral("No application is installed at %1").arg(location));
}

}  // namespace harkwell
