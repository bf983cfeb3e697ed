/*
 * Tests whether a display server can be reached by opening a real connection and closing it at
 * once: a Unix socket for Wayland, an xcb connection for X11. check() walks the platforms Qt would
 * try, in order, and succeeds on the first one that answers.
 */
#include "platform/display/DisplayReach.h"

#include "platform/paths/Paths.h"

#include <QStringList>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <xcb/xcb.h>

namespace harkwell {

bool DisplayReach::waylandAnswers(const QString& display)
{
    const QString runtime = Paths::runtimeHome();
    // A relative display name needs the runtime folder to sit under; an absolute one is the socket
    // path itself.
    if (display.isEmpty() || (!display.startsWith(QLatin1Char('/')) && runtime.isEmpty()))
        return false;
    // For example, "wayland-0" under "/run/user/1000" becomes "/run/user/1000/wayland-0".
    const QByteArray path = (display.startsWith(QLatin1Char('/')) ? display : runtime + QLatin1Char('/') + display).toLocal8Bit();
    sockaddr_un address{};
    // The address was zeroed, so a shorter path keeps its terminating zero in sun_path.
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answers;
}

bool DisplayReach::x11Answers(const QByteArray& display)
{
    if (display.isEmpty())
        return false;
    // xcb_connect hands back a connection object even on failure, so the error is read from it and
    // the object is always disconnected.
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

std::expected<void, QString> DisplayReach::check()
{
    // "wayland;xcb" names the platforms Qt tries in turn; any other needs no display.
    QStringList platforms = qEnvironmentVariable("QT_QPA_PLATFORM").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // An unset variable means Wayland first, then X11.
    if (platforms.isEmpty())
        platforms = {QStringLiteral("wayland"), QStringLiteral("xcb")};
    for (const QString& platform : std::as_const(platforms)) {
        if (platform.startsWith(QLatin1String("wayland"))) {
            if (waylandAnswers(qEnvironmentVariable("WAYLAND_DISPLAY")))
                return {};
        } else if (platform.startsWith(QLatin1String("xcb"))) {
            if (x11Answers(qgetenv("DISPLAY")))
                return {};
        } else {
            // Any other platform, such as offscreen, needs no display, so it passes even after
            // earlier entries failed.
            return {};
        }
    }
    return std::unexpected(QStringLiteral("no display answers (neither WAYLAND_DISPLAY nor DISPLAY reaches one); "
                                          "start Harkwell from a desktop session"));
}

}  // namespace harkwell
