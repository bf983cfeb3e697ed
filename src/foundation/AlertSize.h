#pragma once
// Alerts left to their own size come out narrower than their title: the window manager then cuts
// the title (and the name the desktop adds after it), and the buttons touch the frame. An alert
// made wide enough for its whole title, with room for the title bar's buttons, reads as written.

class QMessageBox;
class QString;

namespace harkwell {

class AlertSize {
public:
    // Never narrower than this, whatever the title.
    static constexpr int kMinimumWidth = 420;

    // Widens the alert to hold its title; call once its title is set.
    static void fitTitle(QMessageBox* alert);
    // What the title bar needs for `title`: the text as the desktop shows it, with its buttons.
    static int titleBarWidth(const QString& title);
};

}  // namespace harkwell
