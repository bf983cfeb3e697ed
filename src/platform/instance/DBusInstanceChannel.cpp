#include "platform/instance/DBusInstanceChannel.h"

#include "platform/activation/ActivationToken.h"
#include "platform/identity/Identity.h"

#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

namespace harkwell {

namespace {
const QString kInterface = QStringLiteral("org.freedesktop.Application");
const QString kActivate = QStringLiteral("activate");
const QString kQuit = QStringLiteral("quit");
// Harkwell's own signal beside the standard interface: a quit a later launch waits on was dropped.
const QString kQuitDropped = QStringLiteral("QuitDropped");

// The object on the bus; its slots are the interface's methods, which is why they are named as
// the interface names them.
class ApplicationInterface : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationInterface(InstanceChannel* channel) : QObject(channel), m_channel(channel) { }

public slots:
    void Activate(const QVariantMap& platformData) { take(kActivate, platformData); }
    void Open(const QStringList& uris, const QVariantMap& platformData)
    {
        Q_UNUSED(uris);
        take(kActivate, platformData);
    }
    void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData)
    {
        Q_UNUSED(parameter);
        take(name, platformData);
    }

private:
    void take(const QString& action, const QVariantMap& platformData)
    {
        emit m_channel->actionRequested(action, tokenOf(platformData));
        // The interface's methods return nothing; a note rides in the reply's body, where callers
        // that expect none (gapplication, the shells) do not look.
        const QString note = m_channel->noteFor(action);
        if (note.isEmpty() || !calledFromDBus())
            return;
        setDelayedReply(true);
        connection().send(message().createReply(note));
    }

    static QString tokenOf(const QVariantMap& platformData)
    {
        const QString token = platformData.value(QLatin1String(ActivationToken::kPlatformDataKey)).toString();
        // GLib's launchers send the same token under the older X11 name as well.
        return token.isEmpty() ? platformData.value(QStringLiteral("desktop-startup-id")).toString() : token;
    }

    InstanceChannel* m_channel;
};

}  // namespace

DBusInstanceChannel::DBusInstanceChannel(const QDBusConnection& bus, QObject* parent) : InstanceChannel(parent), m_bus(bus) { }

DBusInstanceChannel::~DBusInstanceChannel()
{
    if (m_exported) {
        m_bus.unregisterObject(objectPath());
        m_bus.unregisterService(serviceName());
    }
}

QString DBusInstanceChannel::serviceName() { return QLatin1String(identity::kBundleIdentifier); }

QString DBusInstanceChannel::objectPath()
{
    // The convention: the name's dots as slashes.
    return QLatin1Char('/') + serviceName().replace(QLatin1Char('.'), QLatin1Char('/'));
}

std::expected<void, InstanceChannelError> DBusInstanceChannel::listen()
{
    if (!m_bus.isConnected())
        return std::unexpected(InstanceChannelError{QStringLiteral("no session bus: %1").arg(m_bus.lastError().message())});
    auto* exported = new ApplicationInterface(this);
    if (!m_bus.registerObject(objectPath(), exported, QDBusConnection::ExportAllSlots)) {
        delete exported;
        return std::unexpected(InstanceChannelError{QStringLiteral("could not export %1 on the session bus").arg(objectPath())});
    }
    if (!m_bus.registerService(serviceName())) {
        m_bus.unregisterObject(objectPath());
        delete exported;
        return std::unexpected(InstanceChannelError{
            QStringLiteral("could not own %1 on the session bus: %2").arg(serviceName(), m_bus.lastError().message())});
    }
    m_exported = exported;
    return {};
}

std::expected<QString, InstanceChannelError> DBusInstanceChannel::send(
    const QString& action, const QString& activationToken, std::chrono::milliseconds wait)
{
    if (!m_bus.isConnected())
        return std::unexpected(InstanceChannelError{QStringLiteral("no session bus: %1").arg(m_bus.lastError().message())});

    // Runs in a launch that only hands over its request: the loops below serve nothing else.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(wait);

    QDBusServiceWatcher watcher(serviceName(), m_bus, QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    if (!m_bus.interface()->isServiceRegistered(serviceName()).value()) {
        loop.exec();
        if (!m_bus.interface()->isServiceRegistered(serviceName()).value())
            return std::unexpected(
                InstanceChannelError{QStringLiteral("the running harkwell did not answer on the session bus")});
    }

    // Heard from before the call on: the running one may drop the quit as soon as it is taken. Its
    // own name on the bus, too: a harkwell started once it has ended takes the same service name.
    if (action == kQuit) {
        m_bus.connect(serviceName(), objectPath(), serviceName(), kQuitDropped, this, SLOT(hearQuitDropped(QString)));
        m_quitting = m_bus.interface()->serviceOwner(serviceName()).value();
    }
    QDBusMessage call
        = action == kActivate
              ? QDBusMessage::createMethodCall(serviceName(), objectPath(), kInterface, QStringLiteral("Activate"))
              : QDBusMessage::createMethodCall(serviceName(), objectPath(), kInterface, QStringLiteral("ActivateAction"));
    QVariantMap platformData;
    if (!activationToken.isEmpty())
        platformData.insert(QLatin1String(ActivationToken::kPlatformDataKey), activationToken);
    if (action == kActivate)
        call << platformData;
    else
        call << action << QVariantList() << platformData;
    QDBusPendingCallWatcher pending(m_bus.asyncCall(call, int(wait.count())));
    QObject::connect(&pending, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    if (!pending.isFinished())
        loop.exec();
    if (!pending.isFinished() || pending.isError())
        return std::unexpected(InstanceChannelError{
            QStringLiteral("the running harkwell did not take the request: %1").arg(pending.error().message())});
    const QVariantList answered = pending.reply().arguments();
    return answered.isEmpty() ? QString() : answered.first().toString();
}

void DBusInstanceChannel::tellQuitDropped(const QString& reason)
{
    QDBusMessage said = QDBusMessage::createSignal(objectPath(), serviceName(), kQuitDropped);
    said << reason;
    m_bus.send(said);
}

void DBusInstanceChannel::hearQuitDropped(const QString& reason)
{
    m_quitDropped = reason;
    if (m_waitingForQuit)
        m_waitingForQuit->quit();
}

std::expected<void, InstanceChannelError> DBusInstanceChannel::waitForQuit()
{
    QEventLoop loop;
    // Once the quitting instance has ended, a harkwell started meanwhile may own the name already:
    // that is no reason to wait on.
    const QString quitting = m_quitting;
    QDBusServiceWatcher watcher(serviceName(), m_bus, QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, &loop, &QEventLoop::quit);
    m_waitingForQuit = &loop;
    while (!m_quitDropped && !quitting.isEmpty() && m_bus.interface()->serviceOwner(serviceName()).value() == quitting)
        loop.exec();
    m_waitingForQuit = nullptr;
    if (m_quitDropped)
        return std::unexpected(InstanceChannelError{*m_quitDropped});
    return {};
}

}  // namespace harkwell

#include "DBusInstanceChannel.moc"
