#pragma once
// Brings one of our windows forward and focused, however the user asked for it. On Wayland a
// compositor moves an existing window in front only with the desktop's leave (ActivationToken), but
// focuses a window it maps anew: without the leave, a window already on screen is shown afresh.
// That one of our windows holds the focus is no leave: Qt hears that the focus left us a
// compositor round trip late, later still on a busy machine, and takes its own request for
// activation as granted, so a raise resting on it is refused while harkwell thinks it done.
// Main thread.

class QWidget;

namespace harkwell::WindowForward {

enum class Way { Raise, ShowAfresh };

struct Situation {
    bool wayland = false;
    bool tokenHeld = false;     // the desktop's leave waits for the next activation
    bool shown = false;         // the window is on screen, perhaps under others
    bool questionOpen = false;  // a modal question asks for the window: the window stays mapped
};

Way wayFor(const Situation& situation);

// Shows, raises and activates `window`, or shows it afresh as wayFor() says; a question of ours
// already up stays in front of it.
void bringForward(QWidget& window);

}  // namespace harkwell::WindowForward
