#pragma once
// Brings one of our windows forward and focused, however the user asked for it. On Wayland a
// compositor moves an existing window in front only with the desktop's leave (ActivationToken) or
// while one of our windows holds the focus, but focuses a window it maps anew: without either, a
// window already on screen is shown afresh, and so is one whose raise on our focus did not take.
// Main thread.

class QWidget;

namespace harkwell::WindowForward {

enum class Way { Raise, ShowAfresh };

struct Situation {
    bool wayland = false;
    bool tokenHeld = false;     // the desktop's leave waits for the next activation
    bool shown = false;         // the window is on screen, perhaps under others
    bool focusIsOurs = false;   // one of our windows has the keyboard
    bool questionOpen = false;  // a modal question asks for the window: the window stays mapped
};

Way wayFor(const Situation& situation);

// Shows, raises and activates `window`, or shows it afresh as wayFor() says; a question of ours
// already up stays in front of it.
void bringForward(QWidget& window);

}  // namespace harkwell::WindowForward
