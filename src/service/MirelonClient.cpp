/*
 * Carries out the Mirelon client's requests. Every GET first reads the authorization header from
 * the keychain off the main thread, then sends one request with the client headers through
 * HttpExchange under the limits for its kind of answer, and judges the status with checkOk. An
 * upload also opens the file on the shared pool to learn its size, waits its turn at the upload
 * gate, and then streams a multipart body: the head and tail built here wrap the file's bytes.
 * cacheKey polls a task against the monotonic clock, while listAllSources and currentKey walk the
 * listing with a "before" cursor. Every path is built by address.
 */
#include "service/MirelonClient.h"

#include "foundation/JsonFields.h"
#include "platform/clock/Clock.h"
#include "platform/identity/Identity.h"
#include "platform/threads/ThreadPool.h"
#include "service/JsonBody.h"
#include "service/Keychain.h"
#include "service/SourceListResponse.h"
#include "service/UploadBody.h"
#include "service/Utf8Text.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QUuid>

#include <qcoro/qcorofuture.h>

namespace harkwell {

namespace {

constexpr char kClientType[] = "harkwell-mac";
constexpr char kClientPlatform[] = "macos_menubar";
const QByteArray kCrlf = QByteArrayLiteral("\r\n");

// Answer bodies go into error texts as strict UTF-8; a body that does not decode shows as
// "<binary>" rather than as mangled characters.
QString bodyText(const QByteArray& body) { return Utf8Text::strict(body).value_or(QStringLiteral("<binary>")); }

// A name that goes between double quotes in a part header: a quote or a line break in it would end
// the header early and let the name write headers of its own, so those are percent-escaped the
// way browsers send them.
QByteArray quotedHeaderValue(const QString& value)
{
    // For example, a file named `take "two".m4a` goes out as `take %22two%22.m4a`; other bytes are
    // kept as UTF-8.
    QByteArray bytes = value.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return bytes;
}

// What an upload needs before it waits at the gate, found off the main thread: the token read (on
// the keyring's threads) may wait on a locked keyring, and the file's opening on a slow disk.
struct UploadStart {
    std::optional<QString> authorization;
    std::optional<OpenFailure> unreadable;
    qint64 size = 0;
};

// Runs on the shared pool. A missing token returns at once and leaves size 0 and unreadable empty,
// so the caller's first check, missing credentials, wins and the file is never touched.
UploadStart prepareUpload(const UploadFile& file, std::optional<QString> authorization)
{
    // On success only size is set; on failure only unreadable is set, so the caller can tell the
    // two apart without a sentinel size.
    UploadStart start;
    start.authorization = std::move(authorization);
    if (!start.authorization)
        return start;
    // Opened only for its size: the body opens it again when its turn comes.
    const auto opened = file.open ? file.open() : std::unexpected(OpenFailure{QStringLiteral("No file to send")});
    if (opened)
        start.size = opened->size();
    else
        start.unreadable = opened.error();
    return start;
}

// "", "." and ".." cannot be one segment of their own: URLs read "%2E" as ".", and every HTTP
// stack folds "sources/../status" into "status" and "sources//status" into something else.
bool isUnsendableSegment(const QString& value)
{
    // Checked before encoding, because percent-encoding leaves "." and ".." as they are and gives
    // "" no bytes at all.
    return value.isEmpty() || value == QLatin1String(".") || value == QLatin1String("..");
}

ClientError sessionClosed()
{
    // Used after each await that could outlive the QNetworkAccessManager: the QPointer then reads
    // null instead of dangling.
    return ClientError::platform(QStringLiteral("The request was not sent: its connection had closed."));
}

}  // namespace

MirelonClient::MirelonClient(QUrl baseUrl, QNetworkAccessManager& session, UploadGate& uploads, Clock& clock, Keychain& keychain)
    : m_baseUrl(std::move(baseUrl)), m_session(&session), m_uploads(&uploads), m_clock(&clock), m_keychain(&keychain)
{
}

QUrl MirelonClient::configuredBaseUrl(const std::optional<QString>& configured)
{
    if (configured && !configured->trimmed().isEmpty())
        return QUrl(configured->trimmed());
    return QUrl(QString::fromLatin1(identity::kDefaultMirelonBaseUrl));
}

QString MirelonClient::clientVersion()
{
    const QString version = QString::fromLatin1(identity::kVersion);
    // A build that stamped no version still sends "0.0.0", never an empty X-Client-Version header.
    return version.isEmpty() ? QStringLiteral("0.0.0") : version;
}

QString MirelonClient::mimeType(const QString& fileName)
{
    // suffix() takes only the last extension, compared in lower case: "Talk.M4A" gives audio/mp4,
    // while "talk.m4a.part" gives application/octet-stream.
    const QString extension = QFileInfo(fileName).suffix().toLower();
    if (extension == QLatin1String("m4a"))
        return QStringLiteral("audio/mp4");
    if (extension == QLatin1String("mp3"))
        return QStringLiteral("audio/mpeg");
    if (extension == QLatin1String("wav"))
        return QStringLiteral("audio/wav");
    if (extension == QLatin1String("aiff") || extension == QLatin1String("aif"))
        return QStringLiteral("audio/aiff");
    if (extension == QLatin1String("caf"))
        return QStringLiteral("audio/x-caf");
    return QStringLiteral("application/octet-stream");
}

QUrl MirelonClient::address(const QUrl& base, const QStringList& segments, const QList<QPair<QString, QString>>& query)
{
    QByteArray path = base.path(QUrl::FullyEncoded).toUtf8();
    while (path.endsWith('/'))
        path.chop(1);
    for (const QString& s : segments) {
        if (isUnsendableSegment(s))
            return QUrl();
        // Each segment is encoded on its own, "/" included: the key "a/b" becomes "/a%2Fb", one
        // segment.
        path += '/' + QUrl::toPercentEncoding(s);
    }

    QByteArray encodedQuery;
    for (const auto& [key, value] : query) {
        if (!encodedQuery.isEmpty())
            encodedQuery += '&';
        // Keys and values are fully percent-encoded: ("before", "x y&z") becomes
        // "before=x%20y%26z", so a cursor cannot add parameters of its own.
        encodedQuery += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }

    QUrl url = base;
    // StrictMode with an already-encoded path keeps QUrl from decoding %2F back into a separator.
    url.setPath(QString::fromLatin1(path), QUrl::StrictMode);
    // An empty query list clears any query the base carried, and the fragment is dropped as well,
    // so only what was passed here reaches the server.
    url.setQuery(query.isEmpty() ? QString() : QString::fromLatin1(encodedQuery), QUrl::StrictMode);
    url.setFragment(QString());
    return url;
}

QByteArray MirelonClient::multipartHead(const QString& boundary, const QString& contentSource,
    const std::optional<QString>& language, const QStringList& tags, const QMap<QString, QString>& sourceMetadata,
    const QString& fileName, const QString& mimeType)
{
    // With boundary B, each part opens with "--B\r\n", then its headers, a blank line, the value
    // and "\r\n".
    const QByteArray delimiter = "--" + boundary.toUtf8() + kCrlf;
    QByteArray body;
    auto field = [&](const char* name, const QString& value) {
        body += delimiter;
        body += "Content-Disposition: form-data; name=\"" + QByteArray(name) + "\"" + kCrlf + kCrlf;
        body += value.toUtf8() + kCrlf;
    };

    // content_source is always sent. language, tags and content_source_metadata are sent only when
    // present, and tags go as one comma-joined value ({"a","b"} becomes "a,b").
    field("content_source", contentSource);
    if (language)
        field("language", *language);
    if (!tags.isEmpty())
        field("tags", tags.join(QLatin1Char(',')));
    if (!sourceMetadata.isEmpty()) {
        QJsonObject metadata;
        for (auto it = sourceMetadata.cbegin(); it != sourceMetadata.cend(); ++it)
            metadata.insert(it.key(), it.value());
        // The metadata goes as one compact JSON object field. QMap iterates in key order, so equal
        // maps give identical bytes.
        field("content_source_metadata", QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)));
    }
    body += delimiter;
    // The file part ends at its blank line: the file's bytes follow directly, and multipartTail
    // closes them.
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedHeaderValue(fileName) + "\"" + kCrlf;
    body += "Content-Type: " + mimeType.toUtf8() + kCrlf + kCrlf;
    return body;
}

// The leading CRLF ends the file's bytes before the closing delimiter "--B--", which marks the end
// of the body.
QByteArray MirelonClient::multipartTail(const QString& boundary) { return kCrlf + "--" + boundary.toUtf8() + "--" + kCrlf; }

HttpLimits MirelonClient::uploadLimits() const
{
    // The answer cap and whole-request limit are those of JSON answers; only the idle limit is the
    // upload's own.
    return HttpLimits{m_limits.json.maxAnswerBytes, m_limits.uploadIdle, m_limits.json.total, true};
}

QString MirelonClient::tooLargeToSend(const QString& path, qint64 bytes, qint64 maxBytes)
{
    return QStringLiteral("%1 is %2 bytes, larger than the %3 bytes that can be sent; it is not uploaded.")
        .arg(path, QString::number(bytes), QString::number(maxBytes));
}

std::expected<void, ClientError> MirelonClient::checkOk(const HttpAnswer& answer)
{
    // A 402 is judged before the 2xx range. A body that is not an object, or fields of the wrong
    // type, still give planRequired, only without plan or message.
    if (answer.status == 402) {
        const auto object = JsonBody::object(answer.body);
        if (!object)
            return std::unexpected(ClientError::planRequired(std::nullopt, std::nullopt));
        JsonFields fields(*object);
        (void)fields.optionalString(QStringLiteral("error"));
        auto plan = fields.optionalString(QStringLiteral("plan"));
        auto message = fields.optionalString(QStringLiteral("message"));
        if (!fields.ok())
            return std::unexpected(ClientError::planRequired(std::nullopt, std::nullopt));
        return std::unexpected(ClientError::planRequired(std::move(plan), std::move(message)));
    }
    // Both ends are inclusive, so 200 and 299 pass. A redirect that reaches here, such as 301,
    // comes back as requestFailed with its body text.
    if (answer.status >= 200 && answer.status <= 299)
        return {};
    return std::unexpected(ClientError::requestFailed(answer.status, bodyText(answer.body)));
}

QNetworkRequest MirelonClient::authorisedRequest(
    const QUrl& url, const QString& authorization, std::chrono::milliseconds timeout) const
{
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", authorization.toUtf8());
    request.setRawHeader("X-Client-Type", kClientType);
    request.setRawHeader("X-Client-Version", clientVersion().toUtf8());
    request.setRawHeader("X-Client-Platform", kClientPlatform);
    // The idle limit becomes the transfer timeout in milliseconds, so a stalled transfer ends even
    // when no deadline is near.
    request.setTransferTimeout(int(timeout.count()));
    return request;
}

QCoro::Task<MirelonClient::Result<HttpAnswer>> MirelonClient::get(QUrl url, HttpLimits limits)
{
    // A locked keyring can keep the read waiting on its unlock prompt.
    QFuture<std::optional<QString>> reading = m_keychain->authorizationHeaderOffThread();
    const std::optional<QString> authorization = co_await reading;
    if (!authorization)
        co_return std::unexpected(ClientError::missingCredentials());
    // Checked after the keyring wait and not before it, because the session can close while the
    // unlock prompt is up.
    if (!m_session)
        co_return std::unexpected(sessionClosed());
    const QNetworkRequest request = authorisedRequest(url, *authorization, limits.idle);
    auto answer = co_await HttpExchange::send(*m_session, request, "GET", QByteArray(), limits);
    if (!answer)
        co_return std::unexpected(answer.error());
    if (auto ok = checkOk(*answer); !ok)
        co_return std::unexpected(ok.error());
    co_return *answer;
}

QCoro::Task<MirelonClient::Result<UploadResult>> MirelonClient::uploadAudio(QUrl fileUrl, QString contentSource,
    std::optional<QString> language, QStringList tags, QMap<QString, QString> sourceMetadata, std::function<bool()> goAhead)
{
    const QString path = fileUrl.toLocalFile();
    // A URL that is not a local file still gives its path for messages. Its open is cleared, so
    // preparation reports that there is no file to send rather than opening some local path by the
    // same name.
    UploadFile file = UploadFile::atPath(path.isEmpty() ? fileUrl.path() : path);
    if (path.isEmpty())
        file.open = {};
    return uploadAudio(std::move(file), std::move(contentSource), std::move(language), std::move(tags), std::move(sourceMetadata),
        std::move(goAhead));
}

QCoro::Task<MirelonClient::Result<UploadResult>> MirelonClient::uploadAudio(UploadFile file, QString contentSource,
    std::optional<QString> language, QStringList tags, QMap<QString, QString> sourceMetadata, std::function<bool()> goAhead)
{
    QFuture<std::optional<QString>> reading = m_keychain->authorizationHeaderOffThread();
    std::optional<QString> authorization = co_await reading;
    // Process-wide: on the shared pool (hw.pool), named in main().
    QFuture<UploadStart> preparing = ThreadPool::shared().run(&prepareUpload, file, std::move(authorization));
    const UploadStart start = co_await preparing;
    if (!start.authorization)
        co_return std::unexpected(ClientError::missingCredentials());
    // A refused open keeps the opener's own text; any other open failure becomes the generic "not
    // readable" error naming the path.
    if (start.unreadable && start.unreadable->refused())
        co_return std::unexpected(ClientError::platform(start.unreadable->text));
    if (start.unreadable)
        co_return std::unexpected(ClientError::audioFileNotReadable(file.path));
    // A file of exactly maxUploadBytes is still sent; only a larger one is turned away, before it
    // waits at the gate.
    if (start.size > m_limits.maxUploadBytes)
        co_return std::unexpected(ClientError::platform(tooLargeToSend(file.path, start.size, m_limits.maxUploadBytes)));

    const QString boundary
        = QStringLiteral("----HarkwellBoundary") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const HttpLimits limits = uploadLimits();
    QNetworkRequest request
        = authorisedRequest(address(m_baseUrl, {QStringLiteral("sources")}), *start.authorization, limits.idle);
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());
    const QString fileName = file.name;
    const QString shownPath = file.path;

    // Everything before this point (token, size, request) is settled without holding the gate. The
    // lease is made straight after the acquire, before any early return below.
    co_await m_uploads->acquire();
    UploadGate::Lease lease(*m_uploads);
    // goAhead is asked only after the wait at the gate, so a capture cancelled while queued sends
    // nothing at all.
    if (goAhead && !goAhead())
        co_return std::unexpected(ClientError::platform(QStringLiteral("the upload was called off before it started")));

    // The file's bytes are read as they go out, on the body's own thread.
    UploadBody body(multipartHead(boundary, contentSource, language, tags, sourceMetadata, fileName, mimeType(fileName)),
        std::move(file), start.size, multipartTail(boundary));
    // Content-Length comes from the body, which was given the size measured during preparation
    // rather than re-measuring the file now.
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    if (!body.open(QIODevice::ReadOnly))
        co_return std::unexpected(ClientError::audioFileNotReadable(shownPath));
    if (!m_session)
        co_return std::unexpected(sessionClosed());
    auto answer = co_await HttpExchange::send(*m_session, request, "POST", &body, limits);
    // The transport knows only that the body stopped; the body knows why (a file cut short).
    if (const QString failure = body.failure(); !answer && !failure.isEmpty())
        co_return std::unexpected(ClientError::platform(failure));
    if (!answer)
        co_return std::unexpected(answer.error());
    if (auto ok = checkOk(*answer); !ok)
        co_return std::unexpected(ok.error());
    auto result = UploadResult::fromJson(answer->body);
    if (!result)
        co_return std::unexpected(ClientError::malformedResponse(
            QStringLiteral("upload: %1 -- body: %2").arg(result.error().text, bodyText(answer->body.left(300)))));
    co_return *result;
}

QCoro::Task<std::optional<QString>> MirelonClient::cacheKey(
    QString taskId, std::chrono::milliseconds timeout, int maxUnusable, ClientError* unusable)
{
    // Kept in monotonic time: a wall clock stepped meanwhile neither cuts the wait short nor stretches it.
    const std::chrono::milliseconds deadline = m_clock->monotonic() + timeout;
    // A task id of "", "." or ".." gives an invalid URL, and the method returns nothing without
    // any request.
    const QUrl url = address(m_baseUrl, {QStringLiteral("sources"), QStringLiteral("tasks"), taskId});
    if (!url.isValid())
        co_return std::nullopt;
    int unusableInARow = 0;
    // The deadline is checked before each request and after each 5-second sleep. A request already
    // under way runs to its own limits, so the wait can end somewhat past the timeout.
    while (m_clock->monotonic() < deadline) {
        const auto body = co_await get(url, m_limits.json);
        std::optional<ClientError> cannotUse;
        if (!body) {
            if (body.error().isUnusableAnswer())
                cannotUse = body.error();
        } else if (const auto object = JsonBody::object(body->body); !object) {
            cannotUse = ClientError::malformedResponse(QStringLiteral("task: ") + object.error().text);
        } else {
            JsonFields fields(*object);
            (void)fields.optionalString(QStringLiteral("status"));
            const auto topKey = fields.optionalString(QStringLiteral("cache_key"));
            std::optional<QString> resultKey;
            if (const auto result = fields.optionalObject(QStringLiteral("result"))) {
                JsonFields inner(*result, QStringLiteral("result"));
                resultKey = inner.optionalString(QStringLiteral("cache_key"));
                if (!inner.ok())
                    fields.fail(*inner.error());
            }
            // A top-level key, even an empty one, outranks the one inside "result".
            const std::optional<QString> key = topKey ? topKey : resultKey;
            if (!fields.ok())
                cannotUse = ClientError::malformedResponse(QStringLiteral("task: ") + fields.error()->text);
            else if (key && !key->isEmpty())
                co_return key;
        }
        // A failure of the request itself (no connection, an error status) says nothing of the answers.
        if (cannotUse) {
            // With maxUnusable 3, two unusable answers and then a parsed answer without a key
            // reset the count to 0. A plain request failure neither counts nor resets, so unusable
            // answers separated by connection errors still add up.
            if (maxUnusable > 0 && ++unusableInARow >= maxUnusable) {
                if (unusable)
                    *unusable = *cannotUse;
                co_return std::nullopt;
            }
        } else if (body) {
            unusableInARow = 0;
        }
        co_await m_clock->sleep(kTaskRetryInterval);
    }
    co_return std::nullopt;
}

QCoro::Task<MirelonClient::Result<PipelineStatus>> MirelonClient::status(QString cacheKey)
{
    const QUrl url = address(m_baseUrl, {QStringLiteral("sources"), cacheKey, QStringLiteral("status")});
    if (!url.isValid())
        co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("status: could not build URL")));
    const auto body = co_await get(url, m_limits.json);
    if (!body)
        co_return std::unexpected(body.error());
    auto status = PipelineStatus::fromJson(body->body);
    if (!status)
        co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("status: ") + status.error().text));
    co_return *status;
}

QCoro::Task<MirelonClient::Result<SourceDetail>> MirelonClient::source(QString cacheKey)
{
    const QUrl url = address(m_baseUrl, {QStringLiteral("sources"), cacheKey});
    if (!url.isValid())
        co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("source: could not build URL")));
    const auto body = co_await get(url, m_limits.transcript);
    if (!body)
        co_return std::unexpected(body.error());
    auto detail = SourceDetail::fromJson(body->body);
    if (!detail)
        co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("source: ") + detail.error().text));
    co_return *detail;
}

QList<QPair<QString, QString>> MirelonClient::pageQuery(bool includeDeleted, const std::optional<QString>& cursor)
{
    // limit is always first; include_deleted and before are added only when asked, so the first
    // page of a plain listing reads "limit=100".
    QList<QPair<QString, QString>> query{{QStringLiteral("limit"), QString::number(kPageSize)}};
    if (includeDeleted)
        query.append({QStringLiteral("include_deleted"), QStringLiteral("true")});
    if (cursor)
        query.append({QStringLiteral("before"), *cursor});
    return query;
}

QCoro::Task<MirelonClient::Result<QList<SourceMetadata>>> MirelonClient::listAllSources(bool includeDeleted)
{
    QList<SourceMetadata> all;
    std::optional<QString> cursor;
    // The cursor for the next page is the one the previous page returned. Once kMaxPages pages
    // have been read and another is still promised, the call fails and returns no list.
    for (int page = 1;; ++page) {
        const QUrl url = address(m_baseUrl, {QStringLiteral("sources")}, pageQuery(includeDeleted, cursor));
        if (!url.isValid())
            co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("list: could not build URL")));
        const auto body = co_await get(url, m_limits.page);
        if (!body)
            co_return std::unexpected(body.error());
        auto decoded = SourceListResponse::fromJson(body->body);
        if (!decoded)
            co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("list: ") + decoded.error().text));
        all.append(std::move(decoded->files));
        // has_more false ends the walk even if a cursor came with it, and has_more with no cursor
        // also ends it.
        cursor = decoded->has_more ? decoded->next_cursor : std::nullopt;
        if (!cursor)
            co_return all;
        if (page >= kMaxPages)
            co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("list: pagination exceeded 200 pages")));
    }
}

QCoro::Task<MirelonClient::Result<std::optional<QString>>> MirelonClient::currentKey(
    QString uploadedFilename, QString excluding, int maxPages)
{
    std::optional<QString> cursor;
    for (int page = 1; page <= maxPages; ++page) {
        const QUrl url = address(m_baseUrl, {QStringLiteral("sources")}, pageQuery(false, cursor));
        if (!url.isValid())
            co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("list: could not build URL")));
        const auto body = co_await get(url, m_limits.page);
        if (!body)
            co_return std::unexpected(body.error());
        const auto decoded = SourceListResponse::fromJson(body->body);
        if (!decoded)
            co_return std::unexpected(ClientError::malformedResponse(QStringLiteral("list: ") + decoded.error().text));
        for (const SourceMetadata& entry : decoded->files) {
            if (entry.original_filename != uploadedFilename)
                continue;
            // Status is compared in lower case, so "FAILED" and "Error" entries are skipped like
            // "failed" and "error". An entry with no status is kept.
            const QString status = entry.status.value_or(QString()).toLower();
            if (status == QLatin1String("failed") || status == QLatin1String("error"))
                continue;
            // Deleted entries, entries without a key and the excluded key are passed over, and the
            // first remaining match in listing order wins.
            if (entry.is_deleted.value_or(false) || entry.cache_key.isEmpty() || entry.cache_key == excluding)
                continue;
            co_return std::optional<QString>(entry.cache_key);
        }
        // A last page with no match returns an empty optional, which is a success: the source was
        // looked for and is not there.
        if (!decoded->has_more || !decoded->next_cursor)
            co_return std::optional<QString>();
        cursor = decoded->next_cursor;
    }
    co_return std::optional<QString>();
}

}  // namespace harkwell
