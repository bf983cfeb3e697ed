#include "platform/activation/ModalPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <cstring>

namespace harkwell {

namespace {

// What is used of gtk-shell, version 1: a gtk_surface1 for a surface, and its set_modal request.
// Requests are told by their place, so each list runs up to the one sent; the events are all of
// version 1, since the compositor may send any of them.
extern const wl_interface kGtkSurface;
// libwayland reads these tables and never writes them, but takes them as mutable.
constexpr const wl_interface* kGetGtkSurfaceTypes[] = {&kGtkSurface, &wl_surface_interface};
constexpr const wl_interface* kGtkNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const wl_interface** typesOf(const wl_interface* const* types) { return const_cast<const wl_interface**>(types); }

constexpr wl_message kGtkShellRequests[] = {{"get_gtk_surface", "no", typesOf(kGetGtkSurfaceTypes)}};
constexpr wl_message kGtkShellEvents[] = {{"capabilities", "u", typesOf(kGtkNoTypes)}};
constexpr wl_interface kGtkShell = {"gtk_shell1", 1, 1, kGtkShellRequests, 1, kGtkShellEvents};
constexpr uint32_t kGetGtkSurface = 0;

constexpr wl_message kGtkSurfaceRequests[]
    = {{"set_dbus_properties", "?s?s?s?s?s?s", typesOf(kGtkNoTypes)}, {"set_modal", "", typesOf(kGtkNoTypes)}};
constexpr wl_message kGtkSurfaceEvents[] = {{"configure", "a", typesOf(kGtkNoTypes)}};
constexpr wl_interface kGtkSurface = {"gtk_surface1", 1, 2, kGtkSurfaceRequests, 1, kGtkSurfaceEvents};
constexpr uint32_t kSetModal = 1;

// The compositor's gtk-shell, on a queue of ours: what it sends to the objects made here waits
// there, out of Qt's way, and is dropped at each use.
struct GtkShell {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_proxy* shell = nullptr;

    void dropEvents() const { wl_display_dispatch_queue_pending(display, queue); }
};

void onGtkShellGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t /*version*/)
{
    auto* shell = static_cast<wl_proxy**>(data);
    if (!*shell && std::strcmp(interface, kGtkShell.name) == 0)
        *shell = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kGtkShell, 1));
}

void onGtkShellGlobalRemoved(void*, wl_registry*, uint32_t) { }

const wl_registry_listener kGtkShellRegistryListener = {onGtkShellGlobal, onGtkShellGlobalRemoved};

// Looked for once, at the first question: none off Wayland, or where the compositor has no
// gtk-shell (every desktop but GNOME).
const GtkShell* gtkShell()
{
    static const GtkShell found = [] {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            return GtkShell{};
        QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
        auto* display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
        if (!display)
            return GtkShell{};
        wl_event_queue* queue = wl_display_create_queue(display);
        auto* onQueue = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(onQueue), queue);
        wl_registry* registry = wl_display_get_registry(onQueue);
        wl_proxy_wrapper_destroy(onQueue);
        wl_proxy* shell = nullptr;
        wl_registry_add_listener(registry, &kGtkShellRegistryListener, &shell);
        wl_display_roundtrip_queue(display, queue);
        wl_registry_destroy(registry);
        if (!shell) {
            wl_event_queue_destroy(queue);
            return GtkShell{};
        }
        return GtkShell{display, queue, shell};
    }();
    return found.shell ? &found : nullptr;
}

// Calls one dialog's surface modal when it is first drawn: after the compositor made a window of
// it, which set_modal needs, and before it placed that window, which its first frame makes it do.
// Once in the dialog's life: a second gtk_surface1 for one surface is an error that would end
// the connection, and with it the application.
class ModalMark final : public QObject {
public:
    explicit ModalMark(QWidget& dialog) : QObject(&dialog), m_dialog(&dialog) { dialog.installEventFilter(this); }
    ~ModalMark() override { letGo(); }
    ModalMark(const ModalMark&) = delete;
    ModalMark& operator=(const ModalMark&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_dialog && event->type() == QEvent::Show && !m_window) {
            // The window exists once the dialog shows, and is not yet on screen.
            m_window = m_dialog->windowHandle();
            if (m_window)
                m_window->installEventFilter(this);
        } else if (watched == m_window) {
            if (event->type() == QEvent::Expose && !m_marked && m_window->isExposed())
                mark();
            else if (event->type() == QEvent::PlatformSurface
                     && static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType()
                            == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
                letGo();
        }
        return false;
    }

private:
    void mark()
    {
        m_marked = true;
        const GtkShell* shell = gtkShell();
        QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
        auto* surface = shell && native ? static_cast<wl_proxy*>(native->nativeResourceForWindow("surface", m_window)) : nullptr;
        if (!surface)
            return;
        m_gtkSurface = wl_proxy_marshal_flags(
            shell->shell, kGetGtkSurface, &kGtkSurface, wl_proxy_get_version(shell->shell), 0, nullptr, surface);
        if (!m_gtkSurface)
            return;
        wl_proxy_marshal_flags(m_gtkSurface, kSetModal, nullptr, wl_proxy_get_version(m_gtkSurface), 0);
        // On the wire before the frame Qt is about to commit.
        wl_display_flush(shell->display);
        shell->dropEvents();
    }

    // Ours only: version 1 has no request that ends the compositor's side, which goes with the surface.
    void letGo()
    {
        if (!m_gtkSurface)
            return;
        wl_proxy_destroy(m_gtkSurface);
        m_gtkSurface = nullptr;
        if (const GtkShell* shell = gtkShell())
            shell->dropEvents();
    }

    QWidget* m_dialog;
    QPointer<QWindow> m_window;
    bool m_marked = false;
    wl_proxy* m_gtkSurface = nullptr;
};

}  // namespace

void ModalPlacement::keepOverParent(QWidget& dialog)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    new ModalMark(dialog);
}

}  // namespace harkwell
