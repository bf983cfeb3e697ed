/*
 * Serves a fake HTTP API on a loopback port and answers requests under /api/v1, either from
 * replies a test scripts or from built-in behaviour for uploads, listings, task polls, source
 * status and device pairing. onNewConnection gives each socket a Connection buffer. onReadyRead
 * parses one request once its headers and body are complete. handle records the request and lets
 * the interference hook replace, delay or drop the reply, and send writes the response, then
 * parses any request already buffered behind it. answer tries scripted routes first and falls back
 * to defaultAnswer, which reads and updates the shared source list and the task and pairing
 * counters.
 */
#include "support/FakeMirelonService.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace harkwell::test {

namespace {

// Every route, recorded path and request filter is relative to this prefix; paths outside it never
// match a script and defaultAnswer gives them 404.
constexpr char kApiBase[] = "/api/v1";

QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// send adds an application/json Content-Type to these replies, since they name no header of their
// own.
FakeReply jsonReply(int status, const QJsonObject& object) { return FakeReply{status, json(object), 0, {}}; }

// Only the words after the number in the status line; a code not listed still gets a well-formed
// line.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 404:
        return "Not Found";
    case 411:
        return "Length Required";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Splitting comes before percent-decoding, so an encoded slash stays inside its segment:
// "sources/a%2Fb/status" gives ["sources", "a/b", "status"].
QStringList decodedSegments(const QByteArray& rawPath)
{
    QStringList segments;
    for (const QByteArray& raw : rawPath.split('/'))
        segments.append(QString::fromUtf8(QByteArray::fromPercentEncoding(raw)));
    return segments;
}

// The decoded segments after the API base, or nothing when the path lies outside it.
std::optional<QStringList> apiSegments(const QByteArray& rawPath)
{
    // The trailing slash keeps "/api/v1x/..." out; "/api/v1/" itself yields one empty segment.
    const QByteArray base = QByteArray(kApiBase) + '/';
    if (!rawPath.startsWith(base))
        return std::nullopt;
    return decodedSegments(rawPath.mid(base.size()));
}

bool segmentsMatch(const QString& pattern, const QStringList& segments)
{
    const QStringList wanted = pattern.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        if (wanted[i] == QLatin1String("**"))
            return true;
        if (i >= segments.size())
            return false;
        if (wanted[i] != QLatin1String("*") && wanted[i] != segments[i])
            return false;
    }
    return wanted.size() == segments.size();
}

}  // namespace

// The path is split as given, with no percent-decoding, unlike recorded requests.
bool fakeRouteMatches(const QString& pattern, const QString& path)
{
    return segmentsMatch(pattern, path.split(QLatin1Char('/')));
}

// ---- RecordedRequest -------------------------------------------------------------------------

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    // The first header with that name wins, compared without case; an absent header and an empty
    // one both give an empty array, which hasHeader tells apart.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Parses a multipart body by the boundary in Content-Type; 9 is the length of "boundary=". A part
// with no header end or no following delimiter makes the whole result empty rather than partial.
QList<FormPart> RecordedRequest::formParts() const
{
    QList<FormPart> parts;
    const QByteArray contentType = header("Content-Type");
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0)
        return parts;
    const QByteArray delimiter = "--" + contentType.mid(at + 9).trimmed();
    const QByteArray separator = "\r\n" + delimiter;

    qsizetype position = body.indexOf(delimiter);
    // The body must open with the delimiter itself, with no preamble before it.
    if (position != 0)
        return parts;
    position += delimiter.size();
    // After each delimiter comes either "--" (the end) or CRLF and the part's headers; a body that
    // ends without the closing "--" still returns the parts read so far.
    while (position < body.size()) {
        if (body.mid(position, 2) == "--")
            break;  // the closing delimiter
        if (body.mid(position, 2) != "\r\n")
            return {};
        position += 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", position);
        if (headersEnd < 0)
            return {};
        FormPart part;
        // Lines are split on LF and trimmed to drop the CR; 13 is the length of "content-type:".
        // Header names match without case, but parameter names only as written and only with
        // quoted values.
        for (const QByteArray& line : body.mid(position, headersEnd - position).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.toLower().startsWith("content-type:"))
                part.contentType = trimmed.mid(13).trimmed();
            if (!trimmed.toLower().startsWith("content-disposition:"))
                continue;
            for (const QByteArray& parameter : trimmed.split(';')) {
                const QByteArray p = parameter.trimmed();
                // "filename=\"" does not start with "name=\"", so the two keys never take each
                // other's value: 'filename="a b.wav"' sets only fileName.
                auto quoted = [&](const char* key) -> std::optional<QString> {
                    const QByteArray prefix = QByteArray(key) + "=\"";
                    if (!p.startsWith(prefix) || !p.endsWith('"'))
                        return std::nullopt;
                    return QString::fromUtf8(p.mid(prefix.size(), p.size() - prefix.size() - 1));
                };
                if (auto name = quoted("name"))
                    part.name = *name;
                if (auto fileName = quoted("filename"))
                    part.fileName = *fileName;
            }
        }
        const qsizetype dataStart = headersEnd + 4;
        // The CRLF before the next delimiter belongs to that delimiter, not to the data.
        const qsizetype dataEnd = body.indexOf(separator, dataStart);
        if (dataEnd < 0)
            return {};
        part.data = body.mid(dataStart, dataEnd - dataStart);
        parts.append(part);
        position = dataEnd + separator.size();
    }
    return parts;
}

// The first part with that name, when several share it.
std::optional<FormPart> RecordedRequest::formPart(const QString& name) const
{
    for (const FormPart& part : formParts())
        if (part.name == name)
            return part;
    return std::nullopt;
}

// ---- the server --------------------------------------------------------------------------------

struct FakeMirelonService::Connection {
    // Bytes received but not yet consumed, which may already include the start of the next
    // request.
    QByteArray buffer;
    bool answering = false;  // one exchange at a time on a connection, as HTTP/1.1 without pipelining
};

FakeMirelonService::FakeMirelonService(QObject* parent) : QObject(parent), m_server(new QTcpServer(this))
{
    // The clock behind arrivedMs and the task timings.
    m_started.start();
    // Port 0 lets the system pick a free port; a failed listen stops the whole test run.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qFatal("FakeMirelonService: cannot listen on 127.0.0.1: %s", qPrintable(m_server->errorString()));
    connect(m_server, &QTcpServer::newConnection, this, &FakeMirelonService::onNewConnection);
    m_verificationUrl = QStringLiteral("https://mirelon.example/activate");
}

// Socket signals are cut from this object before the Connection records are freed, so no handler
// reaches a freed record.
FakeMirelonService::~FakeMirelonService()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        it.key()->disconnect(this);
        delete it.value();
    }
}

quint16 FakeMirelonService::port() const { return m_server->serverPort(); }

QUrl FakeMirelonService::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(QLatin1String(kApiBase)));
}

// A new script for the same method and pattern drops the old one with its unused replies. The
// route goes last, so an earlier route whose pattern also matches is tried first.
void FakeMirelonService::script(const QByteArray& method, const QString& path, QList<FakeReply> replies, bool repeatLast)
{
    m_routes.removeIf([&](const Route& route) { return route.method == method && route.pattern == path; });
    m_routes.append(Route{method, path, std::move(replies), repeatLast});
}

void FakeMirelonService::clearScripts() { m_routes.clear(); }

// Newest first: this is the order of listings, and the order sourceFor searches, so a later source
// with the same cacheKey hides an earlier one.
void FakeMirelonService::addSource(const FakeSource& source) { m_sources.prepend(source); }

// The pattern is relative to the API base, so a request outside it never appears here; results
// keep their arrival order.
QList<RecordedRequest> FakeMirelonService::requests(const QByteArray& method, const QString& pathPattern) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : m_requests) {
        const auto segments = apiSegments(request.rawPath);
        if (request.method == method && segments && segmentsMatch(pathPattern, *segments))
            matching.append(request);
    }
    return matching;
}

void FakeMirelonService::clearRequests()
{
    m_requests.clear();
    // The peak restarts from the requests still open, so later checks see only concurrency after
    // this call.
    m_peakInFlight = m_inFlight;
}

void FakeMirelonService::onNewConnection()
{
    // One newConnection signal can stand for several waiting sockets, hence the loop.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, new Connection);
        // onReadyRead looks the socket up in m_connections before using its record.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // deleteLater, because this runs inside the socket's own signal.
            delete m_connections.take(socket);
            socket->deleteLater();
        });
    }
}

void FakeMirelonService::onReadyRead(QTcpSocket* socket)
{
    Connection* connection = m_connections.value(socket);
    if (!connection)
        return;
    connection->buffer.append(socket->readAll());
    // While a reply is pending, bytes only accumulate; send runs this again once the reply is
    // written.
    if (connection->answering)
        return;

    const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = connection->buffer.left(headerEnd).split('\n');
    // The request line needs exactly three space-separated parts, as in "GET /api/v1/sources
    // HTTP/1.1"; anything else closes the connection.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        socket->disconnectFromHost();
        return;
    }

    RecordedRequest request;
    request.method = requestLine[0];
    const QByteArray target = requestLine[1];
    const qsizetype question = target.indexOf('?');
    // "/api/v1/sources?limit=5&before=key-3" gives rawPath "/api/v1/sources" and rawQuery
    // "limit=5&before=key-3".
    request.rawPath = question < 0 ? target : target.left(question);
    request.rawQuery = question < 0 ? QByteArray() : target.mid(question + 1);
    request.query = QUrlQuery(QString::fromUtf8(request.rawQuery));
    // path stays empty for a target outside the API base.
    if (const auto segments = apiSegments(request.rawPath))
        request.path = segments->join(QLatin1Char('/'));
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or one starting with it, is not a header.
        if (colon <= 0)
            continue;
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        // The last Content-Length wins; one that does not parse counts as 0.
        if (line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = line.mid(colon + 1).trimmed().toLongLong();
    }
    // A chunked request is answered 411 at once. It is not recorded, scripts and interference
    // never see it, and its buffered bytes are discarded.
    if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
        connection->buffer.clear();
        connection->answering = true;
        send(socket, FakeReply{411, "chunked bodies are not understood here", 0, {}});
        return;
    }
    // Waits for the whole body: with the header end at 100 and Content-Length 20, 124 bytes must
    // be buffered.
    if (connection->buffer.size() < headerEnd + 4 + contentLength)
        return;
    request.body = connection->buffer.mid(headerEnd + 4, contentLength);
    // Only this request's bytes are removed, so a request sent right behind it stays buffered.
    connection->buffer.remove(0, headerEnd + 4 + contentLength);
    connection->answering = true;
    handle(socket, std::move(request));
}

void FakeMirelonService::handle(QTcpSocket* socket, RecordedRequest request)
{
    // m_inFlight counts requests handled but not yet answered; the peak lets tests see how many a
    // client had open at once.
    ++m_inFlight;
    m_peakInFlight = std::max(m_peakInFlight, m_inFlight);
    request.arrivedMs = m_started.elapsed();
    request.inFlightAtArrival = m_inFlight;
    m_requests.append(request);
    emit requestArrived(request);

    // The hook may supply a reply in place of the scripted or default one, add delay, or force the
    // connection to be dropped after the request is recorded.
    const FakeInterference interference = m_interference ? m_interference(request) : FakeInterference{};
    FakeReply reply = interference.instead ? *interference.instead : answer(request);
    reply.delayMs += interference.extraDelayMs;
    reply.dropConnection = reply.dropConnection || interference.dropAfterHandling;
    if (reply.delayMs <= 0) {
        send(socket, reply);
        return;
    }
    // A client that leaves during the delay deletes its socket; the QPointer then is null, nothing
    // is sent, and the count is lowered here instead.
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(reply.delayMs, this, [this, guarded, reply] {
        if (guarded)
            send(guarded, reply);
        else
            --m_inFlight;
    });
}

void FakeMirelonService::send(QTcpSocket* socket, const FakeReply& reply)
{
    // Lowered first, so even a dropped connection counts as answered.
    --m_inFlight;
    if (reply.dropConnection) {
        // Aborted with no response written; the disconnected handler then frees the socket's
        // record.
        socket->abort();
        return;
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    bool hasContentType = false;
    for (const auto& [name, value] : reply.headers) {
        response += name + ": " + value + "\r\n";
        hasContentType = hasContentType || name.compare("Content-Type", Qt::CaseInsensitive) == 0;
    }
    if (!hasContentType)
        response += "Content-Type: application/json\r\n";
    // With a length the connection stays open for another request; without one the body ends when
    // the connection closes.
    if (reply.announceLength)
        response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
    else
        response += "Connection: close\r\n\r\n";
    // Writes the head at once, then one body byte per tick and closes when all are sent; the timer
    // is a child of the socket and goes with it.
    if (reply.dripMs > 0) {
        socket->write(response);
        auto* drip = new QTimer(socket);
        QObject::connect(drip, &QTimer::timeout, socket, [socket, drip, body = reply.body, at = qsizetype(0)]() mutable {
            if (at < body.size()) {
                socket->write(body.mid(at++, 1));
                return;
            }
            drip->stop();
            socket->disconnectFromHost();
        });
        drip->start(reply.dripMs);
        return;
    }
    response += reply.body;
    socket->write(response);
    if (!reply.announceLength) {
        socket->disconnectFromHost();
        return;
    }

    // On keep-alive the connection takes requests again. A request already buffered is parsed on a
    // later turn of the event loop rather than by recursion, and the QPointer skips it if the
    // socket is gone by then.
    if (Connection* connection = m_connections.value(socket)) {
        connection->answering = false;
        if (!connection->buffer.isEmpty())
            QTimer::singleShot(0, this, [this, guarded = QPointer<QTcpSocket>(socket)] {
                if (guarded)
                    onReadyRead(guarded);
            });
    }
}

// Takes the first route whose method and pattern match and that still has replies; a route whose
// replies are used up is skipped, so later routes or the default answer take over.
FakeReply FakeMirelonService::answer(const RecordedRequest& request)
{
    const auto segments = apiSegments(request.rawPath);
    if (segments) {
        for (Route& route : m_routes) {
            if (route.method != request.method || !segmentsMatch(route.pattern, *segments) || route.replies.isEmpty())
                continue;
            // With repeatLast the final reply stays: replies [503, 200] give 503 once, then 200 on
            // every call after. Without it, the 200 is used once and the route is passed over
            // afterwards.
            if (route.repeatLast && route.replies.size() == 1)
                return route.replies.first();
            return route.replies.takeFirst();
        }
    }
    return defaultAnswer(request);
}

// Points into m_sources, so use it before the list changes again.
FakeSource* FakeMirelonService::sourceFor(const QString& cacheKey)
{
    for (FakeSource& source : m_sources)
        if (source.cacheKey == cacheKey)
            return &source;
    return nullptr;
}

// Done once the task has been polled more than m_taskPollsBeforeKey times, or, when
// m_taskReadyAfterMs is not negative, once that long has passed since the upload. A negative value
// turns the time rule off.
bool FakeMirelonService::taskDone(const QString& task) const
{
    if (m_taskPolls.value(task) > m_taskPollsBeforeKey)
        return true;
    return m_taskReadyAfterMs >= 0 && m_started.elapsed() - m_taskUploadedMs.value(task) >= m_taskReadyAfterMs;
}

FakeReply FakeMirelonService::defaultAnswer(const RecordedRequest& request)
{
    const FakeReply notFound = jsonReply(404, {{QStringLiteral("detail"), QStringLiteral("Not found")}});
    const auto segments = apiSegments(request.rawPath);
    if (!segments)
        return notFound;
    const QStringList& s = *segments;
    const QByteArray& method = request.method;

    if (method == "POST" && s == QStringList{QStringLiteral("sources")})
        return upload(request);
    if (method == "GET" && s == QStringList{QStringLiteral("sources")})
        return listing(request);

    if (method == "GET" && s.size() == 3 && s[0] == QLatin1String("sources") && s[1] == QLatin1String("tasks")) {
        if (!m_taskKeys.contains(s[2]))
            return notFound;
        // The poll is counted before the check: with m_taskPollsBeforeKey at 2, the third poll
        // gets "completed".
        ++m_taskPolls[s[2]];
        if (!taskDone(s[2]))
            return jsonReply(200, {{QStringLiteral("status"), QStringLiteral("processing")}});
        const QString key = m_taskKeys.value(s[2]);
        return jsonReply(200, {{QStringLiteral("status"), QStringLiteral("completed")}, {QStringLiteral("cache_key"), key},
                                  {QStringLiteral("result"), QJsonObject{{QStringLiteral("cache_key"), key}}}});
    }

    if (method == "GET" && s.size() == 3 && s[0] == QLatin1String("sources") && s[2] == QLatin1String("status")) {
        FakeSource* source = sourceFor(s[1]);
        if (!source)
            return notFound;
        // The nth poll gets the nth entry, and the last entry repeats: ["queued", "processing"]
        // gives queued, processing, processing, and so on. An empty sequence means completed from
        // the first poll.
        const QString status
            = source->statusSequence.isEmpty()
                  ? QStringLiteral("completed")
                  : source->statusSequence.value(std::min<qsizetype>(source->statusPolls, source->statusSequence.size() - 1));
        ++source->statusPolls;
        return jsonReply(200,
            {{QStringLiteral("status"),
                QJsonObject{{QStringLiteral("transcription"),
                    QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("model"), QStringLiteral("fake-1")},
                        {QStringLiteral("duration"), source->duration}, {QStringLiteral("word_count"), source->wordCount}}}}}});
    }

    if (method == "GET" && s.size() == 2 && s[0] == QLatin1String("sources")) {
        FakeSource* source = sourceFor(s[1]);
        if (!source)
            return notFound;
        QJsonObject result{{QStringLiteral("text"), source->text},
            {QStringLiteral("original_filename"), source->originalFilename}, {QStringLiteral("duration"), source->duration},
            {QStringLiteral("word_count"), source->wordCount}, {QStringLiteral("model"), QStringLiteral("fake-1")},
            {QStringLiteral("status"), QStringLiteral("completed")}};
        if (!source->title.isEmpty())
            result.insert(QStringLiteral("llm_title"), source->title);
        return jsonReply(200, {{QStringLiteral("success"), true}, {QStringLiteral("cache_key"), source->cacheKey},
                                  {QStringLiteral("result"), result}});
    }

    if (method == "POST" && s == QStringList{QStringLiteral("auth"), QStringLiteral("devices"), QStringLiteral("init")}) {
        // Each pairing gets the next number: the first gives "dc-1" and "ABCD-0001", the second
        // "dc-2" and "ABCD-0002".
        const int n = ++m_pairingsStarted;
        return jsonReply(
            200, {{QStringLiteral("device_code"), QStringLiteral("dc-%1").arg(n)},
                     {QStringLiteral("user_code"), QStringLiteral("ABCD-%1").arg(n, 4, 10, QLatin1Char('0'))},
                     {QStringLiteral("verification_url"), m_verificationUrl}, {QStringLiteral("interval"), m_pairingInterval},
                     {QStringLiteral("expires_in"), m_pairingExpiresIn}});
    }

    if (method == "POST" && s == QStringList{QStringLiteral("auth"), QStringLiteral("devices"), QStringLiteral("token")}) {
        const QString deviceCode = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("device_code")).toString();
        if (deviceCode.isEmpty())
            return jsonReply(400, {{QStringLiteral("detail"), QStringLiteral("device_code is required")}});
        // Counted per device code: with m_pairingPendingPolls at 2, polls one and two are pending,
        // and the third and later ones report m_pairingOutcome. Only "approved" carries a token.
        const int polls = ++m_pairingPolls[deviceCode];
        if (polls <= m_pairingPendingPolls)
            return jsonReply(200, {{QStringLiteral("status"), QStringLiteral("authorization_pending")}});
        QJsonObject answer{{QStringLiteral("status"), m_pairingOutcome}};
        if (m_pairingOutcome == QLatin1String("approved")) {
            answer.insert(QStringLiteral("token"), m_pairingToken);
            answer.insert(QStringLiteral("scopes"), QJsonArray{QStringLiteral("kb:read"), QStringLiteral("kb:write")});
            answer.insert(QStringLiteral("device_id"), QStringLiteral("device-1"));
        }
        return jsonReply(200, answer);
    }

    return notFound;
}

FakeReply FakeMirelonService::upload(const RecordedRequest& request)
{
    // Both parts must be present, and the file part must carry a filename.
    const auto file = request.formPart(QStringLiteral("file"));
    const auto contentSource = request.formPart(QStringLiteral("content_source"));
    if (!file || !contentSource || !file->fileName)
        return jsonReply(400, {{QStringLiteral("detail"), QStringLiteral("file and content_source are required")}});

    // One counter numbers both cache keys and tasks, so upload n gives "key-n" and, in task mode,
    // "task-n".
    const int n = m_nextId++;
    FakeSource source;
    source.cacheKey = QStringLiteral("key-%1").arg(n);
    source.originalFilename = *file->fileName;
    // In task mode the source is stored now but stays out of listings until taskDone.
    if (m_uploadsAnswerWithTask) {
        source.task = QStringLiteral("task-%1").arg(n);
        m_taskKeys.insert(source.task, source.cacheKey);
        m_taskUploadedMs.insert(source.task, m_started.elapsed());
    }
    addSource(source);

    if (m_uploadsAnswerWithTask)
        return jsonReply(200, {{QStringLiteral("status"), QStringLiteral("queued")}, {QStringLiteral("task_id"), source.task}});
    return jsonReply(
        200, {{QStringLiteral("status"), QStringLiteral("processing")}, {QStringLiteral("cache_key"), source.cacheKey}});
}

FakeReply FakeMirelonService::listing(const RecordedRequest& request)
{
    // Without a limit, 100 entries. A limit below 1, or one that does not parse, counts as 1
    // through the max below.
    const int limit = request.query.hasQueryItem(QStringLiteral("limit"))
                          ? request.query.queryItemValue(QStringLiteral("limit")).toInt()
                          : 100;
    const bool includeDeleted = request.query.queryItemValue(QStringLiteral("include_deleted")) == QLatin1String("true");

    // A task still under way is no source yet.
    QList<const FakeSource*> visible;
    for (const FakeSource& source : m_sources)
        if ((includeDeleted || !source.deleted) && (source.task.isEmpty() || taskDone(source.task)))
            visible.append(&source);

    qsizetype start = 0;
    // The page starts after the entry whose key is the cursor; an unknown cursor starts past the
    // end and gives an empty page.
    if (request.query.hasQueryItem(QStringLiteral("before"))) {
        const QString cursor = request.query.queryItemValue(QStringLiteral("before"), QUrl::FullyDecoded);
        start = visible.size();
        for (qsizetype i = 0; i < visible.size(); ++i)
            if (visible[i]->cacheKey == cursor)
                start = i + 1;
    }

    QJsonArray files;
    const qsizetype end = std::min<qsizetype>(visible.size(), start + std::max(limit, 1));
    for (qsizetype i = start; i < end; ++i) {
        const FakeSource& source = *visible[i];
        QJsonObject entry{{QStringLiteral("cache_key"), source.cacheKey},
            {QStringLiteral("original_filename"), source.originalFilename}, {QStringLiteral("status"), source.status},
            {QStringLiteral("created_at"), source.createdAt}, {QStringLiteral("duration"), source.duration},
            {QStringLiteral("is_deleted"), source.deleted}};
        if (!source.title.isEmpty())
            entry.insert(QStringLiteral("llm_title"), source.title);
        files.append(entry);
    }
    const bool hasMore = end < visible.size();
    QJsonObject page{
        {QStringLiteral("files"), files}, {QStringLiteral("count"), files.size()}, {QStringLiteral("has_more"), hasMore}};
    if (hasMore)
        page.insert(QStringLiteral("next_cursor"), visible[end - 1]->cacheKey);
    return jsonReply(200, page);
}

}  // namespace harkwell::test
