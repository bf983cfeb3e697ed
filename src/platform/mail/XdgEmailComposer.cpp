/*
 * Turns the subject and attachments into xdg-email arguments and starts it through HandOver, whose
 * failure reason becomes a MailError; when xdg-email cannot be started, the answer still arrives
 * later rather than inside compose().
 */
#include "platform/mail/XdgEmailComposer.h"

#include "platform/childprocess/HandOver.h"

#include <QTimer>

#include <memory>

namespace harkwell {

QString XdgEmailComposer::reasonFor(int code)
{
    switch (code) {
    case 2:
        return QStringLiteral("a file to attach is not there");
    case 3:
        return QStringLiteral("no mail program is set up on this computer");
    case 4:
        return QStringLiteral("the mail program did not take the message");
    case 5:
        return QStringLiteral("a file to attach cannot be read");
    // Any other status keeps its number, e.g. 7 gives "xdg-email failed (status 7)".
    default:
        return QStringLiteral("xdg-email failed (status %1)").arg(code);
    }
}

void XdgEmailComposer::compose(const QStringList& attachments, const std::optional<QString>& subject, Answered answered)
{
    QStringList arguments;
    if (subject)
        arguments << QStringLiteral("--subject") << *subject;
    for (const QString& path : attachments)
        arguments << QStringLiteral("--attach") << path;
    // Shared so the exit callback and the not-started timer hold one callback; an empty one is
    // checked before each call.
    auto answer = std::make_shared<Answered>(std::move(answered));
    const bool started = HandOver::start(
        QStringLiteral("xdg-email"), arguments, kTakenAfter, &reasonFor, [answer](const std::optional<QString>& failure) {
            if (*answer)
                (*answer)(failure ? std::optional(MailError{*failure}) : std::nullopt);
        });
    // Deferred to the event loop so the caller hears this outcome later, like a started one, and
    // never from within compose().
    if (!started)
        QTimer::singleShot(0, [answer] {
            if (*answer)
                (*answer)(MailError{QStringLiteral("xdg-email is not installed (package xdg-utils)")});
        });
}

}  // namespace harkwell
