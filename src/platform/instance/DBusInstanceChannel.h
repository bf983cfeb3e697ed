#pragma once
// The instance channel on the session bus: the running Harkwell owns the name app.harkwell.Harkwell
// and answers org.freedesktop.Application there, so desktop shells and `gapplication action` reach
// it as they reach any D-Bus-activatable application. Activate is the action "activate"; an
// ActivateAction names its action; the platform data's "activation-token" comes along. A quit
// that waits for the user and is then dropped is said by Harkwell's own signal, QuitDropped.

#include "platform/instance/InstanceChannel.h"

#include <QDBusConnection>

#include <optional>

class QEventLoop;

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
    void tellQuitDropped(const QString& reason) override;
    std::expected<void, InstanceChannelError> waitForQuit() override;

    static QString serviceName();
    static QString objectPath();

private slots:
    void hearQuitDropped(const QString& reason);

private:
    QDBusConnection m_bus;
    std::optional<QString> m_quitDropped;    // a later launch's: what the running one said of its quit
    QEventLoop* m_waitingForQuit = nullptr;  // the loop of waitForQuit(), while it runs
    QString m_quitting;                      // a later launch's: the bus name of the instance asked to quit
    QObject* m_exported = nullptr;           // a child of this, the object on the bus
};

}  // namespace harkwell
