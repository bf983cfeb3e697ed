#pragma once
// What the window system said while the main thread was held up (a loaded machine, a long step)
// waits in the compositor's socket or in Qt's queue, so Qt's idea of which window is active lags
// behind what the user sees. A decision resting on it (is our panel the one in front?) first hears
// the rest: on Wayland round trips to the compositor read what it has sent and let Qt settle a
// focus change it read there, and Qt's queued window-system events, activation among them, are
// then delivered (user input is left queued).
// Main thread.

class QWindow;

namespace harkwell::WindowSystemCatchUp {

void hearPending();

// Whether `window` has the keyboard now, as the window system has it. On X11 the server itself is
// asked: Qt goes on taking a window as active for a while after the server moved the keyboard
// away (a focus-in may follow), and what the server said while the thread was held up is not yet
// read. Elsewhere, once hearPending() has heard the rest, as Qt has it.
bool holdsKeyboard(const QWindow& window);

}  // namespace harkwell::WindowSystemCatchUp
