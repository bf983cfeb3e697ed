#pragma once
// The desktop's leave to bring one of our windows forward, handed on by whatever the user did to ask
// for it (a relaunch, a desktop action, a click on a notification): on Wayland a compositor keeps a
// window raised without one behind the others. Main thread.

#include <QString>

namespace harkwell::ActivationToken {

// The environment variable a launcher sets for the program it starts, and the key of
// org.freedesktop.Application's platform data that carries the same.
inline constexpr char kEnvironmentVariable[] = "XDG_ACTIVATION_TOKEN";
inline constexpr char kPlatformDataKey[] = "activation-token";

// The next window brought forward takes `token`; nothing when it is empty or the session is not
// Wayland's.
void adopt(const QString& token);

}  // namespace harkwell::ActivationToken
