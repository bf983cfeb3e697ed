/*
 * Decides whether a panel shows tray icons, and reports a panel that starts later. The constructor
 * checks once for an X11 tray, subscribes to the watcher's StatusNotifierHostRegistered signal and
 * to the watcher's service appearing, and asks whether the watcher is running. askForHost reads
 * IsStatusNotifierHostRegistered. A "no" starts m_hostWait, whose timeout gives the answer "none".
 * answered is emitted once, when m_present is first set. A host that registers after an answer of
 * false flips it and emits appeared.
 */
#include "platform/tray/TrayHosts.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace harkwell {

namespace {

const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// xcb replies are allocated with malloc and must be freed with free.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};

}  // namespace

TrayHosts::TrayHosts(const QByteArray& display, QObject* parent, std::chrono::milliseconds hostWait)
    // Only Qt's X11 platform embeds icons; under Wayland an Xwayland tray is of no use.
    : QObject(parent), m_xembed(QGuiApplication::platformName() == QLatin1String("xcb") && xembedTray(display))
{
    m_hostWait.setSingleShot(true);
    m_hostWait.setInterval(hostWait);
    // The wait only answers when no answer has been given yet.
    connect(&m_hostWait, &QTimer::timeout, this, [this] {
        if (!m_present)
            answer(false);
    });
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QString::fromLatin1(kWatcherService);
    if (!bus.isConnected()) {
        // Even without a bus, the answer comes on the next turn of the event loop, so a caller can
        // still connect to answered after construction.
        QTimer::singleShot(0, this, [this] { answer(false); });
        return;
    }
    // A host that registers says so; a watcher that (re)starts is asked whether one is there.
    bus.connect(service, kWatcherPath, service, QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(askForHost()));
    m_watcher = new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayHosts::askForHost);
    auto* call = new QDBusPendingCallWatcher(bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), service), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call] {
        call->deleteLater();
        const QDBusPendingReply<bool> reply = *call;
        // An X11 tray serves at once; Qt's icon goes to a registered host over it all the same.
        if (!reply.isError() && reply.value() && !m_xembed)
            askForHost();
        else if (!m_present)
            answer(false);
    });
}

void TrayHosts::askForHost()
{
    const QString service = QString::fromLatin1(kWatcherService);
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << service << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call] {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        hostAnswered(!reply.isError() && reply.value().variant().toBool());
    });
}

void TrayHosts::hostAnswered(bool registered)
{
    if (!registered) {
        // The wait is not restarted, so it runs from the first "no".
        if (!m_present && !m_hostWait.isActive())
            m_hostWait.start();
        return;
    }
    m_hostWait.stop();
    if (!m_present) {
        answer(true);
    } else if (!*m_present) {
        m_present = true;
        emit appeared();
    }
}

void TrayHosts::answer(bool host)
{
    m_hostWait.stop();
    // An X11 tray makes the answer true whatever the bus says.
    m_present = host || m_xembed;
    emit answered(*m_present);
}

bool TrayHosts::xembedTray(const QByteArray& display)
{
    if (display.isEmpty())
        return false;
    int screen = 0;
    // A connection of its own is opened to the display and closed again, even when it has an
    // error.
    xcb_connection_t* connection = xcb_connect(display.constData(), &screen);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    // A tray manager owns the selection _NET_SYSTEM_TRAY_S<screen>.
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(name.size()), name.constData()), nullptr));
    bool owned = false;
    if (atom) {
        std::unique_ptr<xcb_get_selection_owner_reply_t, FreeDeleter> owner(
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
        // A missing atom reply, a missing owner reply or no owner window all count as no tray.
        owned = owner && owner->owner != XCB_WINDOW_NONE;
    }
    xcb_disconnect(connection);
    return owned;
}

}  // namespace harkwell
