#include "platform/activation/WindowForward.h"

#include "platform/activation/ActivationToken.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

namespace harkwell {

WindowForward::Way WindowForward::wayFor(const Situation& situation)
{
    if (!situation.wayland || !situation.shown || situation.tokenHeld || situation.questionOpen)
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

}  // namespace

void WindowForward::bringForward(QWidget& window)
{
    const Situation situation{
        .wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland")),
        .tokenHeld = ActivationToken::held(),
        .shown = window.isVisible(),
        .questionOpen = asksFor(window),
    };
    if (wayFor(situation) == Way::ShowAfresh)
        window.hide();
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    // With a token held, Qt's Wayland shell hands it over here.
    window.activateWindow();
    keepQuestionsInFront(window);
}

}  // namespace harkwell
