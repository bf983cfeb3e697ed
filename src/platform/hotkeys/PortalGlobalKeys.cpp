#include "platform/hotkeys/PortalGlobalKeys.h"
#include "platform/threads/MainThread.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSet>
#include <QTimer>

namespace harkwell {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// One entry of the portal's a(sa{sv}) shortcut lists.
struct Shortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

}  // namespace

}  // namespace harkwell

Q_DECLARE_METATYPE(harkwell::Shortcut)

namespace harkwell {

PortalGlobalKeys::PortalGlobalKeys(QDBusConnection bus, QObject* parent) : GlobalKeys(parent), m_bus(std::move(bus))
{
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    if (!m_bus.isConnected())
        return;
    // Every request's answer, sorted by its path; presses and changes of the keys for our session.
    m_bus.connect(kService, QString(), kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ShortcutsChanged"), this, SLOT(onShortcutsChanged(QDBusMessage)));
}

PortalGlobalKeys::~PortalGlobalKeys() { closeSession(); }

QString PortalGlobalKeys::nameOf(int id) { return QStringLiteral("harkwell-%1").arg(id); }

int PortalGlobalKeys::idOf(const QString& name)
{
    bool ok = false;
    const int id = name.startsWith(QLatin1String("harkwell-")) ? name.mid(9).toInt(&ok) : 0;
    return ok ? id : -1;
}

QString PortalGlobalKeys::preferredTrigger(const KeyChord& chord)
{
    QStringList parts;
    if (chord.modifiers & KeyChord::Control)
        parts << QStringLiteral("CTRL");
    if (chord.modifiers & KeyChord::Alt)
        parts << QStringLiteral("ALT");
    if (chord.modifiers & KeyChord::Shift)
        parts << QStringLiteral("SHIFT");
    if (chord.modifiers & KeyChord::Super)
        parts << QStringLiteral("LOGO");
    parts << QString::fromUcs4(&chord.key, 1);
    return parts.join(QLatin1Char('+'));
}

std::expected<void, HotkeyError> PortalGlobalKeys::grab(int id, const KeyChord& chord)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_bus.isConnected() || m_unsupported)
        return std::unexpected(HotkeyError{0, QString::fromUtf8(kUnavailableText), false});
    m_wanted.insert(id, {chord, m_descriptions.value(id)});
    scheduleBind();
    return {};
}

void PortalGlobalKeys::release(int id)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_wanted.remove(id) == 0)
        return;
    // The trigger stays known: taken again before the set changes (a settings save gives the
    // quick-record key back and takes it again), the key is held as the desktop still holds it.
    if (m_triggers.contains(id))
        emit triggersChanged();
    scheduleBind();
}

void PortalGlobalKeys::describe(int id, const QString& description) { m_descriptions.insert(id, description); }

bool PortalGlobalKeys::isHeld(int id) const { return m_wanted.contains(id) && m_triggers.contains(id); }

QString PortalGlobalKeys::triggerText(int id) const { return isHeld(id) ? m_triggers.value(id) : QString(); }

void PortalGlobalKeys::scheduleBind()
{
    // Both keys asked for in one go bind in one session, and the desktop asks its user once; a
    // key given back and taken again in the same turn asks nothing.
    if (m_bindScheduled)
        return;
    m_bindScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_bindScheduled = false;
        bind();
    });
}

void PortalGlobalKeys::closeSession()
{
    if (m_session.isEmpty())
        return;
    m_closing = m_bus.asyncCall(QDBusMessage::createMethodCall(kService, m_session, kSession, QStringLiteral("Close")));
    m_session.clear();
}

void PortalGlobalKeys::bind()
{
    if (m_asked == m_wanted || m_unsupported)
        return;
    m_asked = m_wanted;
    closeSession();
    const quint64 generation = ++m_generation;
    if (!m_closing || m_closing->isFinished()) {
        createSession(generation);
        return;
    }
    // The portal may handle calls side by side: the token is free again once it has closed the old session.
    auto* watcher = new QDBusPendingCallWatcher(*m_closing, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation == m_generation)
            createSession(generation);
    });
}

void PortalGlobalKeys::createSession(quint64 generation)
{
    if (m_wanted.isEmpty())
        return;
    QList<Shortcut> shortcuts;
    for (auto it = m_wanted.cbegin(); it != m_wanted.cend(); ++it)
        shortcuts.append({nameOf(it.key()), {{QStringLiteral("description"), it->description},
                                                {QStringLiteral("preferred_trigger"), preferredTrigger(it->chord)}}});
    const QVariantMap options{{QStringLiteral("session_handle_token"), QStringLiteral("harkwell")},
        {QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts)}};
    request(QStringLiteral("CreateSession"), {}, options, [this, generation, shortcuts](uint code, const QVariantMap& results) {
        if (generation != m_generation)
            return;
        const QString session = results.value(QStringLiteral("session_handle")).toString();
        if (code != 0 || session.isEmpty()) {
            refuseAll(int(code), QString::fromUtf8(kUnavailableText));
            return;
        }
        m_session = session;
        if (m_startLooked) {
            bindShortcuts(generation, QVariant::fromValue(shortcuts));
            return;
        }
        m_startLooked = true;
        // At start the desktop most often holds the keys from the last run under this token (Plasma
        // 5.27 also registers them from the session's options), and a bind would show its settings
        // for nothing: bound only when it lacks one.
        request(QStringLiteral("ListShortcuts"), {QVariant::fromValue(QDBusObjectPath(session))}, {},
            [this, generation, shortcuts](uint code, const QVariantMap& results) {
                if (generation != m_generation)
                    return;
                const QVariant listed = results.value(QStringLiteral("shortcuts"));
                if (code == 0 && holdsAllWanted(listed))
                    readShortcuts(listed, true);
                else
                    bindShortcuts(generation, QVariant::fromValue(shortcuts));
            });
    });
}

void PortalGlobalKeys::bindShortcuts(quint64 generation, const QVariant& shortcuts)
{
    request(QStringLiteral("BindShortcuts"), {QVariant::fromValue(QDBusObjectPath(m_session)), shortcuts, QString()}, {},
        [this, generation](uint code, const QVariantMap& results) {
            if (generation != m_generation)
                return;
            if (code != 0) {
                refuseAll(int(code), QString::fromUtf8(kUnavailableText));
                return;
            }
            readShortcuts(results.value(QStringLiteral("shortcuts")), true);
        });
}

bool PortalGlobalKeys::holdsAllWanted(const QVariant& list) const
{
    QList<Shortcut> shortcuts;
    if (list.canConvert<QDBusArgument>())
        list.value<QDBusArgument>() >> shortcuts;
    QSet<int> held;
    for (const Shortcut& shortcut : std::as_const(shortcuts))
        held.insert(idOf(shortcut.id));
    for (auto it = m_wanted.cbegin(); it != m_wanted.cend(); ++it)
        if (!held.contains(it.key()))
            return false;
    return true;
}

void PortalGlobalKeys::request(
    const QString& method, QVariantList arguments, QVariantMap options, std::function<void(uint, const QVariantMap&)> done)
{
    const QString token = QStringLiteral("harkwell_%1").arg(++m_nextToken);
    options.insert(QStringLiteral("handle_token"), token);
    // The portal answers on a path made of our bus name and the token, known before the call.
    QString sender = m_bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    m_requests.insert(path, std::move(done));

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    arguments.append(options);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path] {
        watcher->deleteLater();
        if (!watcher->isError())
            return;
        // A portal without global keys (GNOME 43's) answers the same way every time.
        const QDBusError::ErrorType error = watcher->error().type();
        if (error == QDBusError::UnknownMethod || error == QDBusError::UnknownInterface || error == QDBusError::UnknownObject
            || error == QDBusError::ServiceUnknown)
            m_unsupported = true;
        const auto pending = m_requests.take(path);
        if (pending)
            pending(2, {{QStringLiteral("error"), watcher->error().message()}});
    });
}

void PortalGlobalKeys::onResponse(const QDBusMessage& message)
{
    const auto done = m_requests.take(message.path());
    if (!done || message.arguments().size() < 2)
        return;
    const uint code = message.arguments().at(0).toUInt();
    QVariantMap results;
    const QVariant second = message.arguments().at(1);
    if (second.canConvert<QDBusArgument>())
        second.value<QDBusArgument>() >> results;
    else
        results = second.toMap();
    done(code, results);
}

void PortalGlobalKeys::refuseAll(int status, const QString& why)
{
    // The set stays asked: the same keys are not asked for again until the set changes.
    m_triggers.clear();
    closeSession();
    for (auto it = m_wanted.cbegin(); it != m_wanted.cend(); ++it)
        emit refused(it.key(), HotkeyError{status, why});
    emit triggersChanged();
}

// `answer`: the bind's own answer, where a key it leaves out was not given.
void PortalGlobalKeys::readShortcuts(const QVariant& list, bool answer)
{
    QList<Shortcut> shortcuts;
    if (list.canConvert<QDBusArgument>())
        list.value<QDBusArgument>() >> shortcuts;
    m_triggers.clear();
    for (const Shortcut& shortcut : std::as_const(shortcuts))
        m_triggers.insert(idOf(shortcut.id), shortcut.properties.value(QStringLiteral("trigger_description")).toString());
    if (answer)
        for (auto it = m_wanted.cbegin(); it != m_wanted.cend(); ++it)
            if (!m_triggers.contains(it.key()))
                emit refused(it.key(), HotkeyError{0, QString::fromUtf8(kUnavailableText)});
    emit triggersChanged();
}

void PortalGlobalKeys::onActivated(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || m_session.isEmpty())
        return;
    if (arguments.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    const int id = idOf(arguments.at(1).toString());
    // (session, shortcut, timestamp, options): newer portals put the press's token in the options.
    const QVariantMap options = arguments.size() > 3 ? qdbus_cast<QVariantMap>(arguments.at(3)) : QVariantMap();
    if (m_wanted.contains(id))
        emit pressed(id, options.value(QStringLiteral("activation_token")).toString());
}

void PortalGlobalKeys::onShortcutsChanged(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || m_session.isEmpty() || arguments.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    readShortcuts(arguments.at(1), false);
}

}  // namespace harkwell
