#pragma once
// The instance channel on the session bus: the running Harkwell owns the name app.harkwell.Harkwell
// and answers org.freedesktop.Application there, so desktop shells and `gapplication action` reach
// it as they reach any D-Bus-activatable application. Activate is the action "activate"; an
// ActivateAction names its action; the platform data's "activation-token" comes along.

#include "platform/instance/InstanceChannel.h"

#include <QDBusConnection>

namespace harkwell {

class DBusInstanceChannel final : public InstanceChannel {
    Q_OBJECT
public:
    // Main thread.
    explicit DBusInstanceChannel(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DBusInstanceChannel() override;

    std::expected<void, InstanceChannelError> listen() override;
    std::expected<QString, InstanceChannelError> send(
        const QString& action, const QString& activationToken, std::chrono::milliseconds wait) override;

    static QString serviceName();
    static QString objectPath();

private:
    QDBusConnection m_bus;
    QObject* m_exported = nullptr;  // a child of this, the object on the bus
};

}  // namespace harkwell
