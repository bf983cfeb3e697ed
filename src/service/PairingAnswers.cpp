/*
 * Turns the service's pairing replies into Init and Poll values, and decides whether a
 * verification URL may be shown to the user. Each decoder parses the body as a JSON object and
 * reads every field through JsonFields. It checks the outcome once, after all reads. A body that
 * JsonBody::object rejects and a field that fails to read both come back as one sentence built by
 * unreadable().
 */
#include "service/PairingAnswers.h"

#include "foundation/JsonFields.h"
#include "service/JsonBody.h"

#include <QHostAddress>

namespace harkwell::PairingAnswers {

namespace {
// Wraps a decode error's text in the sentence the user sees, so both decoders report failures
// alike.
QString unreadable(const DecodeError& error) { return QStringLiteral("Mirelon's answer could not be read: %1.").arg(error.text); }
}  // namespace

std::expected<Init, QString> decodeInit(const QByteArray& body)
{
    const auto object = JsonBody::object(body);
    if (!object)
        return std::unexpected(unreadable(object.error()));
    JsonFields fields(*object);
    Init init;
    init.deviceCode = fields.string(QStringLiteral("device_code"));
    init.userCode = fields.string(QStringLiteral("user_code"));
    init.verificationUrl = fields.string(QStringLiteral("verification_url"));
    init.interval = fields.integer(QStringLiteral("interval"));
    init.expiresIn = fields.integer(QStringLiteral("expires_in"));
    // One check covers every field read above, so the decoder never returns a partly filled Init.
    if (!fields.ok())
        return std::unexpected(unreadable(*fields.error()));
    return init;
}

std::expected<Poll, QString> decodePoll(const QByteArray& body)
{
    const auto object = JsonBody::object(body);
    if (!object)
        return std::unexpected(unreadable(object.error()));
    JsonFields fields(*object);
    Poll poll;
    poll.status = fields.string(QStringLiteral("status"));
    poll.token = fields.optionalString(QStringLiteral("token"));
    poll.scopes = fields.optionalStrings(QStringLiteral("scopes"));
    (void)fields.optionalString(QStringLiteral("device_id"));
    if (!fields.ok())
        return std::unexpected(unreadable(*fields.error()));
    return poll;
}

bool isUsableVerificationUrl(const QUrl& url)
{
    // A URL without a host is refused whatever its scheme.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    if (url.scheme() != QLatin1String("http"))
        return false;
    if (url.host() == QLatin1String("localhost"))
        return true;
    return QHostAddress(url.host()).isLoopback();
}

}  // namespace harkwell::PairingAnswers
