/*
 * Turns a clicked notification into one route call. The constructor hooks the centre's clicked
 * signal, logs the click and passes payload and token to handleClick. handleClick hands the token
 * on first, then tries the payload's "action", then "obsidianLink", then "filePath", stopping at
 * the first that leads somewhere; a link counts only when it parses strictly, has a scheme and has
 * a registered handler.
 */
#include "app/NotificationDelegate.h"

#include "foundation/HarkwellLog.h"
#include "platform/notifications/Notifications.h"
#include "platform/schemes/SchemeHandlers.h"

namespace harkwell {

NotificationDelegate::NotificationDelegate(Notifications& centre, const SchemeHandlers& handlers, Routes routes, QObject* parent)
    : QObject(parent), m_handlers(handlers), m_routes(std::move(routes))
{
    connect(&centre, &Notifications::clicked, this,
        [this](const QString& identifier, const QMap<QString, QString>& payload, const QString& token) {
            // Said, since what a click leads to may open nothing visible (a window already in front).
            HarkwellLog::log(QStringLiteral("[harkwell] notification: \"%1\" clicked").arg(identifier));
            handleClick(payload, token);
        });
}

void NotificationDelegate::handleClick(const QMap<QString, QString>& payload, const QString& activationToken)
{
    if (!activationToken.isEmpty() && m_routes.adoptActivationToken)
        m_routes.adoptActivationToken(activationToken);
    // An action decides alone, even an unknown one: the links of the same payload are not looked at.
    if (const auto action = payload.constFind(QStringLiteral("action")); action != payload.cend()) {
        std::function<void()> route;
        if (*action == QLatin1String("captureSettings"))
            route = m_routes.showCaptureSettings;
        else if (*action == QLatin1String("recorder"))
            route = m_routes.showRecorder;
        else if (*action == QLatin1String("menu"))
            route = m_routes.showMenu;
        if (route)
            QMetaObject::invokeMethod(this, std::move(route), Qt::QueuedConnection);
        return;
    }

    if (const auto link = payload.constFind(QStringLiteral("obsidianLink")); link != payload.cend()) {
        const QUrl url(*link, QUrl::StrictMode);
        // A malformed link, or one whose scheme has no handler, falls through to the file path
        // below.
        if (url.isValid() && !url.scheme().isEmpty() && m_handlers.hasHandler(url)) {
            m_routes.open(url);
            return;
        }
    }

    if (const auto path = payload.constFind(QStringLiteral("filePath")); path != payload.cend())
        m_routes.open(QUrl::fromLocalFile(*path));
}

}  // namespace harkwell
