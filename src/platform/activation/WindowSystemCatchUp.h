#pragma once
// What the window system said while the main thread was held up (a loaded machine, a long step)
// waits in the compositor's socket or in Qt's queue, so Qt's idea of which window is active lags
// behind what the user sees. A decision resting on it (is our panel the one in front?) first hears
// the rest: on Wayland a round trip to the compositor reads what it has sent, and Qt's queued
// window-system events, activation among them, are then delivered (user input is left queued).
// Main thread.

namespace harkwell::WindowSystemCatchUp {

void hearPending();

}  // namespace harkwell::WindowSystemCatchUp
