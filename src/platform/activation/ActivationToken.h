#pragma once
// The desktop's leave to bring one of our windows forward, handed on by whatever the user did to ask
// for it (a relaunch, a desktop action, a click on a notification, a global key): on Wayland a
// compositor keeps a window raised without one behind the others. Main thread.

#include <QString>

namespace harkwell::ActivationToken {

// The environment variable a launcher sets for the program it starts, and the key of
// org.freedesktop.Application's platform data that carries the same.
inline constexpr char kEnvironmentVariable[] = "XDG_ACTIVATION_TOKEN";
inline constexpr char kPlatformDataKey[] = "activation-token";
// The older name, all that GLib's launchers before 2.76 set (GNOME 43's desktop actions and its
// custom shortcuts); on Wayland mutter takes the same string as a token.
inline constexpr char kStartupIdVariable[] = "DESKTOP_STARTUP_ID";

// The token this process was started with: the Wayland name's, else the older name's; empty for none.
QString fromEnvironment();

// The next window brought forward takes `token`; nothing when it is empty or the session is not
// Wayland's.
void adopt(const QString& token);

// On Wayland, the token this process was started with goes to its first window brought forward,
// and no child of ours inherits the older name's.
void adoptStarted();

// Whether a token waits for the next window brought forward (Qt's Wayland shell takes it then).
bool held();

}  // namespace harkwell::ActivationToken
