#include "platform/activation/ActivationToken.h"

#include <QGuiApplication>

namespace harkwell {

namespace {
bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }
}  // namespace

QString ActivationToken::fromEnvironment()
{
    const QString token = qEnvironmentVariable(kEnvironmentVariable);
    return token.isEmpty() ? qEnvironmentVariable(kStartupIdVariable) : token;
}

void ActivationToken::adopt(const QString& token)
{
    if (token.isEmpty() || !onWayland())
        return;
    // Qt's Wayland shell hands the variable's token to the compositor at the next window's
    // activation and clears it; Qt offers no other way in.
    qputenv(kEnvironmentVariable, token.toUtf8());
}

void ActivationToken::adoptStarted()
{
    if (!onWayland())
        return;
    adopt(fromEnvironment());
    qunsetenv(kStartupIdVariable);
}

bool ActivationToken::held() { return onWayland() && !qEnvironmentVariableIsEmpty(kEnvironmentVariable); }

}  // namespace harkwell
