#include "platform/activation/WindowSystemCatchUp.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qwindowsysteminterface.h>

#include <wayland-client.h>

namespace harkwell {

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

}  // namespace harkwell
