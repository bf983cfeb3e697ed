/*
 * Runs the device-pairing flow against the service and keeps a State that the interface follows
 * through stateChanged. connect() starts the pair() coroutine: it posts an init request, shows the
 * user code and opens the verification page, polls the token endpoint at the given interval until
 * a final status, then saves the token and scopes through the keychain off the main thread. Every
 * setState() raises m_stateVersion, which readConnectedState() and readTokenPlace() compare when
 * their reads return, so a stale read never overwrites a newer state. A shared Run records
 * cancellation and the request in flight, so cancelRun() stops both the loop and its current
 * request.
 */
#include "service/MirelonAuth.h"

#include "foundation/Opening.h"
#include "platform/clock/Clock.h"
#include "platform/threads/MainThread.h"
#include "service/HttpExchange.h"
#include "service/Keychain.h"
#include "service/MirelonClient.h"
#include "service/PairingAnswers.h"
#include "service/Utf8Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSysInfo>
#include <QTextBoundaryFinder>

#include <qcoro/qcorofuture.h>

#include <expected>

namespace harkwell {

namespace {

const QString kUnusableUrl = QStringLiteral("Mirelon returned an unusable verification URL.");
const QString kExpired = QStringLiteral("Pairing expired. Click Connect to try again.");
const QString kDenied = QStringLiteral("Pairing was denied in the browser.");
const QString kNoToken = QStringLiteral("Mirelon approved the pairing but returned no token.");
const QString kNotSaved = QStringLiteral("Could not save the token to the keyring. Pairing must be repeated.");

// Cuts at grapheme boundaries, not code units, so an excerpt never splits a surrogate pair or a
// combining sequence. A text with fewer graphemes than count is kept whole.
QString firstCharacters(const QString& text, int count)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count && end < text.size(); ++i) {
        const qsizetype next = graphemes.toNextBoundary();
        // -1 means there is no further boundary.
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

// One unauthenticated JSON request; a status outside 200 to 299 is a failure with its own text.
QCoro::Task<std::expected<HttpAnswer, ClientError>> postJson(
    QNetworkAccessManager& session, QUrl url, QByteArray payload, std::function<void(QNetworkReply*)> started)
{
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    // The aggregate leaves totalAfterBody false, so the deadline covers the whole exchange.
    const HttpLimits limits{MirelonClient::kMaxJsonAnswerBytes, MirelonClient::kRequestTimeout, MirelonClient::kRequestDeadline};
    auto answer = co_await HttpExchange::send(session, request, "POST", payload, limits, std::move(started));
    // Transport errors pass through unchanged. Only an HTTP answer outside 2xx becomes an error
    // here; its body is decoded strictly as UTF-8, so invalid bytes give an empty excerpt, and it
    // is cut to 200 graphemes.
    if (answer && (answer->status < 200 || answer->status > 299)) {
        const QString body = Utf8Text::strict(answer->body).value_or(QString());
        co_return std::unexpected(ClientError::platform(
            QStringLiteral("Mirelon returned HTTP %1. %2").arg(answer->status).arg(firstCharacters(body, 200))));
    }
    co_return answer;
}

QString computerName()
{
    const QString host = QSysInfo::machineHostName();
    // An empty host name falls back to a fixed label, so the device name sent is never only the
    // suffix.
    return host.isEmpty() ? QStringLiteral("Mac") : host;
}

QJsonObject initBody()
{
    return QJsonObject{
        {QStringLiteral("client_type"), QStringLiteral("harkwell-mac")},
        {QStringLiteral("name"), computerName() + QStringLiteral(" (harkwell)")},
        {QStringLiteral("scopes"), QJsonArray{QStringLiteral("kb:read"), QStringLiteral("kb:write")}},
    };
}

// The request's own failure text, or what `decode` makes of the answer.
template <typename Decode>
auto decodedAnswer(const std::expected<HttpAnswer, ClientError>& answer, Decode decode) -> decltype(decode(answer->body))
{
    // The error side is flattened to its text, so callers can pass it straight to State::failed.
    if (!answer)
        return std::unexpected(answer.error().text());
    return decode(answer->body);
}

// What a final poll tells the user, unless it approved the pairing with a token.
std::optional<QString> pollFailure(const PairingAnswers::Poll& poll)
{
    // Approval without a token, or with an empty one, is still a failure; only approval with a
    // token returns nothing. Any status not named here falls through to a message that carries it.
    if (poll.status == QLatin1String("approved"))
        return !poll.token || poll.token->isEmpty() ? std::optional(kNoToken) : std::nullopt;
    if (poll.status == QLatin1String("denied"))
        return kDenied;
    if (poll.status == QLatin1String("expired"))
        return kExpired;
    return QStringLiteral("Unexpected pairing status: ") + poll.status;
}

}  // namespace

struct MirelonAuth::Run {
    bool cancelled = false;
    // QPointer becomes null once the reply is deleted, so cancelRun() never aborts a reply that
    // has already been freed.
    QPointer<QNetworkReply> reply;  // the request in flight, aborted on cancel
};

// ---- State ----------------------------------------------------------------------------------------

MirelonAuth::State MirelonAuth::State::pairing(QString userCode, QUrl verificationUrl, QDateTime expiresAt)
{
    State state{Kind::Pairing};
    state.userCode = std::move(userCode);
    state.verificationUrl = std::move(verificationUrl);
    state.expiresAt = std::move(expiresAt);
    return state;
}

MirelonAuth::State MirelonAuth::State::connected(QString tokenPrefix, QStringList scopes)
{
    State state{Kind::Connected};
    state.tokenPrefix = std::move(tokenPrefix);
    state.scopes = std::move(scopes);
    return state;
}

MirelonAuth::State MirelonAuth::State::failed(QString message)
{
    State state{Kind::Failed};
    state.message = std::move(message);
    return state;
}

MirelonAuth::State MirelonAuth::State::idle() { return State{}; }

// ---- MirelonAuth -----------------------------------------------------------------------------------

MirelonAuth::MirelonAuth(
    Clock& clock, QNetworkAccessManager& session, Keychain& keychain, const Opening& opening, ResumeHook resume, QObject* parent)
    : QObject(parent), m_clock(clock), m_session(session), m_keychain(keychain), m_opening(opening), m_resume(std::move(resume))
{
    // The state is settled from the paired flag before the first caller sees the object.
    refreshConnectedState();
}

MirelonAuth::~MirelonAuth() { cancelRun(); }

void MirelonAuth::setState(State state)
{
    m_state = std::move(state);
    // The version moves on every call, even for an equal state, so any coroutine holding an older
    // version drops its result.
    ++m_stateVersion;
    emit stateChanged(m_state);
}

void MirelonAuth::cancelRun()
{
    if (!m_run)
        return;
    // m_run is cleared first, so a run started afterwards gets a new Run. The old coroutine keeps
    // its own shared copy and sees cancelled at its next check.
    const std::shared_ptr<Run> run = std::exchange(m_run, nullptr);
    run->cancelled = true;
    // Aborting resumes the coroutine that awaits the request, which then sees cancelled and ends
    // without touching the state.
    if (run->reply)
        run->reply->abort();
}

void MirelonAuth::connect(const QUrl& baseUrl)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    cancelRun();
    setState(State::idle());
    m_run = std::make_shared<Run>();
    // The task is not kept: the coroutine runs on its own, holding the Run by shared pointer and
    // this object only through a QPointer.
    pair(QPointer<MirelonAuth>(this), m_run, baseUrl);
}

void MirelonAuth::disconnect()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    cancelRun();
    // The keyring may wait on its unlock prompt; the window stays responsive meanwhile.
    (void)m_keychain.writeDeviceTokenOffThread(std::nullopt);
    (void)m_keychain.writeDeviceScopesOffThread({});
    // The state goes idle at once, because the token removal already cleared the paired flag; the
    // results of both writes are not awaited.
    setState(State::idle());
}

void MirelonAuth::refreshConnectedState()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // The token's first characters are known only from the store; until its read ends, a connected
    // state already shown keeps its own.
    if (!m_keychain.isPaired())
        setState(State::idle());
    else if (m_state.kind == State::Kind::Connected)
        setState(State(m_state));
    else
        setState(State::connected(QString(), {}));
    // Every branch above called setState(), so the version captured is the one just set, and any
    // later state change discards what this read finds. Setting a copy of the connected state
    // still raises the version, which outdates reads started earlier.
    readConnectedState(QPointer<MirelonAuth>(this), m_stateVersion);
}

QCoro::Task<> MirelonAuth::readConnectedState(QPointer<MirelonAuth> self, quint64 stateVersion)
{
    QFuture<std::optional<QString>> reading = self->m_keychain.readDeviceTokenOffThread();
    const std::optional<QString> token = co_await reading;
    // self is null if the object was destroyed while the read ran; a different version means
    // another state was set meanwhile.
    if (!self || self->m_stateVersion != stateVersion)
        co_return;
    if (!token || token->isEmpty()) {
        self->setState(State::idle());
        co_return;
    }
    QFuture<QStringList> readingScopes = self->m_keychain.readDeviceScopesOffThread();
    const QStringList scopes = co_await readingScopes;
    if (!self || self->m_stateVersion != stateVersion)
        co_return;
    // Only the first kTokenPrefixLength characters of the token go into the state.
    self->setState(State::connected(token->left(kTokenPrefixLength), scopes));
    // Passes the version that setState() has just made, so the place is added only to this
    // connected state.
    readTokenPlace(self, self->m_stateVersion);
}

QCoro::Task<> MirelonAuth::readTokenPlace(QPointer<MirelonAuth> self, quint64 stateVersion)
{
    QFuture<std::optional<SecretStore::Place>> asking = self->m_keychain.deviceTokenPlaceOffThread();
    const std::optional<SecretStore::Place> place = co_await asking;
    // When no place is found, the state is left as it is.
    if (!self || self->m_stateVersion != stateVersion || !place)
        co_return;
    // The place is added to a copy of the current state, which keeps every other field.
    State known = self->m_state;
    known.place = place;
    self->setState(std::move(known));
}

void MirelonAuth::cancelPairing()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    cancelRun();
    // After a cancel, the state goes back to what the paired flag and the store say, instead of
    // staying on the pairing code.
    refreshConnectedState();
}

QCoro::Task<> MirelonAuth::pair(QPointer<MirelonAuth> self, std::shared_ptr<Run> run, QUrl baseUrl)
{
    // Every wait may end with the pairing cancelled (or its owner gone, which cancels it too);
    // then the loop ends without touching the state.
    auto stopped = [&] { return run->cancelled || !self; };
    // fail() is reached only right after stopped() returned false with no wait in between, so self
    // is not null there.
    auto fail = [&](const QString& message) { self->setState(State::failed(message)); };

    auto post = [&](const QString& path, const QJsonObject& body) {
        // The path is passed as its segments, so "auth/devices/init" becomes auth, devices, init.
        // The reply is stored in the Run as soon as it starts, so cancelRun() can abort that
        // request.
        return postJson(self->m_session, MirelonClient::address(baseUrl, path.split(QLatin1Char('/'))),
            QJsonDocument(body).toJson(QJsonDocument::Compact), [run](QNetworkReply* reply) { run->reply = reply; });
    };

    auto initAnswer = co_await post(QStringLiteral("auth/devices/init"), initBody());
    if (stopped())
        co_return;
    const auto init = decodedAnswer(initAnswer, PairingAnswers::decodeInit);
    if (!init) {
        fail(init.error());
        co_return;
    }
    // showCode() sets the state itself; when the URL is unusable it has already set Failed, so the
    // coroutine only ends.
    const std::optional<QDateTime> expiresAt = self->showCode(*init);
    if (!expiresAt)
        co_return;

    // An interval of zero or less is raised to one second, so the loop never polls without
    // waiting.
    const std::chrono::seconds interval{std::max(init->interval, 1)};
    Clock& clock = self->m_clock;
    const QString pollPath = QStringLiteral("auth/devices/token");
    const QJsonObject pollBody{{QStringLiteral("device_code"), init->deviceCode}};
    for (;;) {
        if (stopped())
            co_return;
        // The sleep comes before the first poll too, so the token endpoint is first asked one
        // interval after the code is shown.
        co_await clock.sleep(interval);
        if (stopped())
            co_return;
        // The check comes before each poll, so no request goes out past the deadline; with
        // expires_in 600, the last poll starts less than 600 s after the code was shown.
        if (self->m_clock.now() >= *expiresAt) {
            fail(kExpired);
            co_return;
        }

        auto pollAnswer = co_await post(pollPath, pollBody);
        if (stopped())
            co_return;
        const auto poll = decodedAnswer(pollAnswer, PairingAnswers::decodePoll);
        if (!poll) {
            fail(poll.error());
            co_return;
        }
        // Only a pending status keeps polling; every other status ends the loop.
        if (poll->status == QLatin1String("authorization_pending"))
            continue;
        if (const auto failure = pollFailure(*poll)) {
            fail(*failure);
            co_return;
        }
        // The store may wait on the keyring's unlock prompt; the window stays responsive.
        QFuture<bool> writing = self->m_keychain.writeDeviceTokenOffThread(*poll->token);
        (void)self->m_keychain.writeDeviceScopesOffThread(poll->scopes.value_or(QStringList()));
        // Only the token's write is awaited. The scopes write is queued on the same writer right
        // after it, and its result is not checked.
        const bool saved = co_await writing;
        // Only the object's survival is checked, not cancellation, so a token whose write has
        // already started is still reported as connected or failed.
        if (self)
            self->tokenSaved(saved, *poll);
        co_return;
    }
}

std::optional<QDateTime> MirelonAuth::showCode(const PairingAnswers::Init& init)
{
    // StrictMode rejects malformed text instead of repairing it, so the usability check judges
    // what the service sent.
    const QUrl verificationUrl(init.verificationUrl, QUrl::StrictMode);
    if (!PairingAnswers::isUsableVerificationUrl(verificationUrl)) {
        setState(State::failed(kUnusableUrl));
        return std::nullopt;
    }
    // expires_in is taken as seconds, counted from when this answer is handled.
    const QDateTime expiresAt = m_clock.now().addSecs(init.expiresIn);
    setState(State::pairing(init.userCode, verificationUrl, expiresAt));
    // The page opens only after the state shows the code, and the call does not wait for the
    // browser.
    m_opening.openWithoutWaiting(verificationUrl);
    return expiresAt;
}

void MirelonAuth::tokenSaved(bool saved, const PairingAnswers::Poll& poll)
{
    if (!saved) {
        setState(State::failed(kNotSaved));
        return;
    }
    // The state is built from the poll answer instead of a new read, so it shows at once; the
    // token's place follows from readTokenPlace().
    setState(State::connected(poll.token->left(kTokenPrefixLength), poll.scopes.value_or(QStringList())));
    readTokenPlace(QPointer<MirelonAuth>(this), m_stateVersion);
    // The hook runs only after a successful save, and only when one was given.
    if (m_resume)
        m_resume();
}

}  // namespace harkwell
