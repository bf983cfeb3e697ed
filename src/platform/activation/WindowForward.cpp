#include "platform/activation/WindowForward.h"

#include "platform/activation/ActivationToken.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

namespace harkwell {

WindowForward::Way WindowForward::wayFor(const Situation& situation)
{
    if (!situation.wayland || !situation.shown || situation.tokenHeld || situation.focusIsOurs || situation.questionOpen)
        return Way::Raise;
    return Way::ShowAfresh;
}

namespace {

// A modal question asked for `window` (or a window of it).
bool asksFor(const QWidget& window)
{
    const QWidget* modal = QApplication::activeModalWidget();
    return modal && modal->parentWidget() && modal->parentWidget()->window() == &window;
}

// Our questions stay in front of whatever of ours came up after them: a window manager without an
// "above" state (openbox), or none, stacks by the last raise, and a question under the search panel
// would leave the user waiting on something they cannot see.
void keepQuestionsInFront(const QWidget& window)
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != &window && top->isVisible() && qobject_cast<QMessageBox*>(top))
            top->raise();
}

// Qt hears that the focus left us a compositor round trip after the compositor moved it, so a
// request handled in between (on a busy machine, a while) finds the focus still ours, and the
// compositor refuses the raise that rests on it. Such a raise is looked at again once, after a
// round trip has had time to end even on a loaded machine.
constexpr int kRaiseLookMs = 500;

void show(QWidget& window, WindowForward::Way way)
{
    if (way == WindowForward::Way::ShowAfresh)
        window.hide();
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    // With a token held, Qt's Wayland shell hands it over here; with our window focused, it asks
    // the compositor for one itself.
    window.activateWindow();
    keepQuestionsInFront(window);
}

}  // namespace

void WindowForward::bringForward(QWidget& window)
{
    const Situation situation{
        .wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland")),
        .tokenHeld = ActivationToken::held(),
        .shown = window.isVisible(),
        .focusIsOurs = QGuiApplication::focusWindow() != nullptr,
        .questionOpen = asksFor(window),
    };
    const Way way = wayFor(situation);
    show(window, way);
    if (situation.wayland && situation.shown && situation.focusIsOurs && !situation.tokenHeld && !situation.questionOpen) {
        QTimer::singleShot(kRaiseLookMs, &window, [&window] {
            if (window.isVisible() && !window.isActiveWindow() && !asksFor(window))
                show(window, Way::ShowAfresh);
        });
    }
}

}  // namespace harkwell
