#pragma once
// Has the desktop show a window-modal question over the window it asks about. GNOME's compositor
// centres a dialog over its parent (and attaches it there) only when GNOME's own Wayland protocol,
// gtk-shell, calls the dialog modal, which Qt does not send: there the question opened where any
// new window does, at the top-left of an empty screen. So, where the compositor offers gtk-shell,
// the question's surface is called modal before it is first drawn. Elsewhere (Plasma, X11) the
// transient parent Qt gives is enough, and nothing is sent. Main thread.

class QWidget;

namespace harkwell::ModalPlacement {

// `dialog` (window-modal, with a parent) is called modal to the compositor each time it is shown.
void keepOverParent(QWidget& dialog);

}  // namespace harkwell::ModalPlacement
