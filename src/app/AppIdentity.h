#pragma once
// Who the running application is to the desktop: its name (the class X11 window managers match to
// the desktop entry's StartupWMClass), version, desktop entry (Wayland's app id) and window icon.

namespace harkwell::AppIdentity {

// Right after the QApplication is made, before any window.
void apply();

}  // namespace harkwell::AppIdentity
