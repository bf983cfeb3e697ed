#include "platform/activation/ActivationToken.h"

#include <QGuiApplication>

namespace harkwell {

void ActivationToken::adopt(const QString& token)
{
    if (token.isEmpty() || !QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    // Qt's Wayland shell hands the variable's token to the compositor at the next window's
    // activation and clears it; Qt offers no other way in.
    qputenv(kEnvironmentVariable, token.toUtf8());
}

}  // namespace harkwell
