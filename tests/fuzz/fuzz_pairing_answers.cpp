// The pairing's two answers: the device code and each poll's status.
#include "FuzzSupport.h"
#include "JsonMutator.h"

#include "service/PairingAnswers.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace harkwell;
using namespace harkwell::fuzz;

// The mutator is seeded with the field names, status words and several URLs of different schemes
// and hosts that both answers use, so mutated inputs often reach past the first field checks of
// each decoder.
HARKWELL_JSON_MUTATOR({"device_code", "user_code", "verification_url", "interval", "expires_in", "status", "token", "scopes",
    "device_id", "authorization_pending", "approved", "denied", "expired", "https://example.test/device",
    "http://127.0.0.1:1/verify", "http://[::1]/", "javascript:x", "kb:read", "kb:write"})

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = bytesOf(data, size);
    // Input that does not parse, or parses to something other than an object, gives an empty
    // object here, so every field read from it below comes back as an empty string.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();

    // Both decoders get the same raw bytes. A success must echo the input's fields unchanged; a
    // failure must carry a reason that is not empty.
    if (const auto init = PairingAnswers::decodeInit(bytes)) {
        HARKWELL_FUZZ_CHECK(init->userCode == object.value(QStringLiteral("user_code")).toString());
        HARKWELL_FUZZ_CHECK(init->deviceCode == object.value(QStringLiteral("device_code")).toString());
        // Only a web page over TLS or a page on this machine may be opened in the browser.
        const QUrl url(init->verificationUrl, QUrl::StrictMode);
        // The check runs one way only: a URL the predicate accepts must be http or https, while a
        // URL it rejects asserts nothing at all.
        if (PairingAnswers::isUsableVerificationUrl(url))
            HARKWELL_FUZZ_CHECK(url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
    } else {
        HARKWELL_FUZZ_CHECK(!init.error().isEmpty());
    }

    if (const auto poll = PairingAnswers::decodePoll(bytes)) {
        HARKWELL_FUZZ_CHECK(poll->status == object.value(QStringLiteral("status")).toString());
        // The token is optional. An absent token passes; a present one must equal the input's
        // "token" string exactly.
        HARKWELL_FUZZ_CHECK(!poll->token || *poll->token == object.value(QStringLiteral("token")).toString());
    } else {
        HARKWELL_FUZZ_CHECK(!poll.error().isEmpty());
    }
    return 0;
}
