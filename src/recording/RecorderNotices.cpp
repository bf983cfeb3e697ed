/*
 * Posts the recorder's notifications through the given Notifications centre, and does nothing at
 * all when there is no bundle identifier. The consent reminder's identifier is kept, so
 * withdrawConsent can remove exactly that one. Other notices are fire-and-forget, with failures
 * only logged.
 */
#include "recording/RecorderNotices.h"

#include "platform/threads/MainThread.h"

#include "platform/notifications/Notifications.h"
#include "recording/RecorderLog.h"

#include <utility>

namespace harkwell {

void RecorderNotices::postConsent(const QString& id, const QString& text, std::function<void()> shown)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Without a bundle identifier nothing is posted, and `shown` never runs.
    if (!m_hasBundleIdentifier)
        return;
    // Any state short of Authorized is logged and skipped, and `shown` is not called.
    if (m_notifications->authorization() != NotificationAuthorization::Authorized) {
        RecorderLog::write(QStringLiteral("notifications are not allowed; the consent reminder stays in the menu"));
        return;
    }
    NotificationRequest request;
    request.identifier = QStringLiteral("harkwell.recorder.consent.") + id;
    request.title = QStringLiteral("harkwell is recording");
    request.body = text;
    // Stored before add answers, so withdrawConsent removes it even while the add is pending or
    // after it failed.
    m_consentIdentifier = request.identifier;
    m_notifications->add(request, [shown = std::move(shown)](std::expected<void, NotificationError> added) {
        if (!added) {
            RecorderLog::write(QStringLiteral("consent notification failed: %1").arg(added.error().text));
            return;
        }
        // Only a successful add counts as shown.
        shown();
    });
}

void RecorderNotices::withdrawConsent()
{
    // std::exchange empties the stored identifier, so a second call removes nothing.
    if (!m_consentIdentifier.isEmpty())
        m_notifications->remove(std::exchange(m_consentIdentifier, QString()));
}

void RecorderNotices::post(const QString& id, const QString& title, const QString& body)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_hasBundleIdentifier)
        return;
    NotificationRequest request;
    request.identifier = id;
    request.title = title;
    request.body = body;
    // These notices are silent; the consent reminder keeps the request's default sound.
    request.sound = false;
    m_notifications->add(request, [](std::expected<void, NotificationError> added) {
        if (!added)
            RecorderLog::write(QStringLiteral("notification failed: %1").arg(added.error().text));
    });
}

}  // namespace harkwell
