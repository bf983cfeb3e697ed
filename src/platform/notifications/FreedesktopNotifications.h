#pragma once
// Notifications through the desktop's notification service (org.freedesktop.Notifications on the
// session bus). Lives on the thread that made it; every call comes from that thread. No call waits
// for the bus: whether the service answers is asked in the background and kept, and posts made
// before its capabilities are known wait for them without holding the caller.

#include "platform/notifications/Notifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QStringList>

#include <chrono>
#include <optional>

namespace harkwell {

class FreedesktopNotifications final : public Notifications {
    Q_OBJECT
public:
    // How long a notice the server has closed still answers a click on it: Plasma closes a notice
    // just before it reports the click that closed it.
    static constexpr std::chrono::milliseconds kKeptAfterClose{30000};

    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr,
        std::chrono::milliseconds keptAfterClose = kKeptAfterClose);

    NotificationAuthorization authorization() override;
    void requestAuthorization(std::function<void(bool granted)> done) override;
    void add(const NotificationRequest& request, NotificationAdded done = {}) override;
    void remove(const QString& identifier) override;

private slots:
    void onActivationToken(uint serverId, const QString& token);
    void onActionInvoked(uint serverId, const QString& actionKey);
    void onNotificationClosed(uint serverId, uint reason);

private:
    struct Pending {
        NotificationRequest request;
        NotificationAdded done;
    };
    // One identifier's notifications: the server's id of the last one shown, and the requests
    // waiting for the one in flight, since replacing needs the id its answer brings.
    struct Slot {
        uint serverId = 0;
        bool inFlight = false;
        bool withdrawn = false;  // withdrawn while the post was in flight: closed once it answers
        QList<Pending> waiting;
    };
    struct Shown {
        QString identifier;
        QMap<QString, QString> payload;
        QString activationToken;  // sent by the service just before the click it goes with
        quint64 serial = 0;       // tells this showing from a later one under the same server id
        bool acted = false;       // its click has run: the server may report it again
    };

    void probe();
    void probed(bool answered);
    void send(Pending pending);
    void finished(const QString& identifier, std::optional<uint> serverId);
    void close(uint serverId);
    QString bodyText(const QString& body) const;

    QDBusConnection m_bus;
    bool m_answered = false;                    // the service answered the last probe
    bool m_probing = false;                     // a probe is on its way
    bool m_probedOnce = false;                  // some probe has come back
    std::optional<QStringList> m_capabilities;  // asked once the service first answers
    QList<std::function<void(bool)>> m_waitingForProbe;
    QList<Pending> m_waitingForCapabilities;
    QHash<QString, Slot> m_slots;  // by identifier
    QHash<uint, Shown> m_shown;    // by the server's id, until a while after the server closes it
    std::chrono::milliseconds m_keptAfterClose;
    quint64 m_serial = 0;
};

}  // namespace harkwell
