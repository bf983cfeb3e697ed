// Another application's window: it opens, and once the window system has made it the active window
// "active" on standard output says so. It stays until the process is ended. With --activate it asks
// for the keyboard itself.
#include <QApplication>
#include <QTest>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Other app"));
    window.resize(320, 200);
    window.show();
    // Without a window manager (a bare X server) nothing gives a new window the keyboard: it asks.
    if (app.arguments().contains(QStringLiteral("--activate")))
        window.activateWindow();
    // Qt's Wayland platform does not claim activation, so QTest's wait for it would stop at exposed.
    if (!QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000))
        return 1;
    std::fputs("active\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
