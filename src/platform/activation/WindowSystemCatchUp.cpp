#include "platform/activation/WindowSystemCatchUp.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QWindow>
#include <qguiapplication_platform.h>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qwindowsysteminterface.h>

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace harkwell {

namespace {

template <typename Reply> using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

// Whether the X server sends the keys to `window` or to a window inside it; none when the server
// could not be asked.
std::optional<bool> xServerFocusIn(xcb_window_t window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const XReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr), &std::free);
    // The keys following the pointer: which window they reach is Qt's to say.
    if (!focus || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return std::nullopt;
    xcb_window_t at = focus->focus;
    // Up from the focus to the root: a window kept inside ours (a native child) counts as ours.
    constexpr int kDeepest = 32;
    for (int depth = 0; depth < kDeepest && at != XCB_WINDOW_NONE; ++depth) {
        if (at == window)
            return true;
        const XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, at), nullptr), &std::free);
        if (!tree || tree->parent == XCB_WINDOW_NONE || at == tree->root)
            break;
        at = tree->parent;
    }
    return false;
}

}  // namespace

void WindowSystemCatchUp::hearPending()
{
    const auto deliver = [] { QWindowSystemInterface::flushWindowSystemEvents(QEventLoop::ExcludeUserInputEvents); };
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
        // The first round trip reads what the compositor sent meanwhile. Qt takes a focus change
        // it reads there as settled only once a round trip of its own comes back, asked as it
        // reads the change and so answered after ours: the second waits for that answer. Qt
        // weighs each settled change against the focus it has delivered, so an earlier change
        // settled by the first is delivered before the second settles the next.
        if (auto* display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr) {
            wl_display_roundtrip(display);
            deliver();
            wl_display_roundtrip(display);
        }
    }
    deliver();
}

bool WindowSystemCatchUp::holdsKeyboard(const QWindow& window)
{
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (const std::optional<bool> focused = xServerFocusIn(xcb_window_t(window.winId())))
            return *focused;
    }
    hearPending();
    return window.isActive();
}

}  // namespace harkwell
