#include "service/HttpExchange.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace harkwell {

namespace {

QString sizeText(qint64 bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

enum class Stop { None, TooLarge, TooLong, Idle };

// What the watches on one reply share: why it was stopped, if it was, and the body taken so far.
struct Transfer {
    QNetworkReply* reply;
    HttpLimits limits;
    Stop stop = Stop::None;
    QByteArray body;

    void end(Stop why)
    {
        if (stop != Stop::None || reply->isFinished())
            return;
        stop = why;
        body.clear();
        reply->abort();
    }

    // The answer is taken as it arrives, straight into the body, so that an answer past the cap is
    // stopped at the cap instead of being held whole first.
    void take()
    {
        if (stop != Stop::None)
            return;
        const qint64 available = reply->bytesAvailable();
        if (available <= 0)
            return;
        if (body.size() + available > limits.maxAnswerBytes) {
            end(Stop::TooLarge);
            return;
        }
        const qsizetype at = body.size();
        body.resize(at + available);
        const qint64 got = reply->read(body.data() + at, available);
        body.resize(at + std::max<qint64>(got, 0));
    }
};

void watchAnswer(const std::shared_ptr<Transfer>& transfer)
{
    QNetworkReply* const r = transfer->reply;
    // Qt holds no more than this unread, whatever the server sends; the rest waits in the socket.
    r->setReadBufferSize(HttpExchange::kReadBufferBytes);
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [transfer] {
        const QVariant announced = transfer->reply->header(QNetworkRequest::ContentLengthHeader);
        if (transfer->stop != Stop::None || !announced.isValid())
            return;
        // Refused before a byte of it is read.
        if (announced.toLongLong() > transfer->limits.maxAnswerBytes)
            transfer->end(Stop::TooLarge);
        else if (announced.toLongLong() > 0)
            transfer->body.reserve(announced.toLongLong());
    });
    QObject::connect(r, &QIODevice::readyRead, r, [transfer] { transfer->take(); });
}

struct TransferTimers {
    QTimer* deadline;
    QTimer* idle;
};

TransferTimers startTimers(const std::shared_ptr<Transfer>& transfer)
{
    QNetworkReply* const r = transfer->reply;
    const HttpLimits limits = transfer->limits;
    // Owned by the reply: the abort finishes the reply and resumes the awaiting coroutine from
    // inside the timer's own signal, so the timers must not live in the coroutine's frame.
    auto* deadline = new QTimer(r);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, r, [transfer] { transfer->end(Stop::TooLong); });
    if (!limits.totalAfterBody)
        deadline->start(limits.total);

    // Qt's own transfer time-out does not see a streamed body stall, so the idle limit is kept
    // here as well: every byte taken by the server or sent by it starts it again.
    auto* idle = new QTimer(r);
    idle->setSingleShot(true);
    QObject::connect(idle, &QTimer::timeout, r, [transfer] { transfer->end(Stop::Idle); });
    if (limits.idle.count() > 0) {
        idle->start(limits.idle);
        auto stir = [idle] { idle->start(); };
        QObject::connect(r, &QIODevice::readyRead, idle, stir);
        QObject::connect(r, &QNetworkReply::downloadProgress, idle, stir);
        QObject::connect(r, &QNetworkReply::uploadProgress, idle, stir);
    }
    if (limits.totalAfterBody) {
        QObject::connect(r, &QNetworkReply::uploadProgress, deadline, [deadline, limits](qint64 sent, qint64 total) {
            if (total > 0 && sent >= total && !deadline->isActive())
                deadline->start(limits.total);
        });
    }
    return {deadline, idle};
}

std::optional<ClientError> stoppedError(Stop stop, const HttpLimits& limits)
{
    switch (stop) {
    case Stop::TooLarge:
        return ClientError::answerTooLarge(HttpExchange::answerTooLarge(limits.maxAnswerBytes));
    case Stop::Idle:
        return ClientError::platform(HttpExchange::timedOut());
    case Stop::TooLong:
        return ClientError::platform(HttpExchange::tookTooLong(limits.total));
    case Stop::None:
        break;
    }
    return std::nullopt;
}

// The finished reply, read as an answer or the reason there is none.
std::expected<HttpAnswer, ClientError> finishedAnswer(Transfer& transfer)
{
    QNetworkReply* const r = transfer.reply;
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        const int code = status.toInt();
        if (code >= 300 && code <= 399) {
            const QUrl target = r->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            return std::unexpected(ClientError::platform(
                HttpExchange::redirectRefused(code, target.isEmpty() ? QUrl() : r->url().resolved(target))));
        }
        transfer.take();
        if (transfer.stop == Stop::TooLarge)
            return std::unexpected(ClientError::answerTooLarge(HttpExchange::answerTooLarge(transfer.limits.maxAnswerBytes)));
        return HttpAnswer{code, std::move(transfer.body)};
    }

    // The idle time-out aborts the reply, which Qt reports as a cancellation.
    if (r->error() == QNetworkReply::OperationCanceledError)
        return std::unexpected(ClientError::platform(HttpExchange::timedOut()));
    if (r->error() != QNetworkReply::NoError)
        return std::unexpected(ClientError::platform(r->errorString()));
    return std::unexpected(ClientError::malformedResponse(QStringLiteral("no HTTP response")));
}

QCoro::Task<std::expected<HttpAnswer, ClientError>> exchange(
    QNetworkReply* raw, HttpLimits limits, std::function<void(QNetworkReply*)> started)
{
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(raw, [](QNetworkReply* r) { r->deleteLater(); });
    QNetworkReply* const r = reply.get();
    auto transfer = std::make_shared<Transfer>(Transfer{r, limits});
    watchAnswer(transfer);
    const TransferTimers timers = startTimers(transfer);

    if (started)
        started(r);
    if (!r->isFinished())
        co_await qCoro(r).waitForFinished();
    timers.deadline->stop();
    timers.idle->stop();

    if (auto stopped = stoppedError(transfer->stop, limits))
        co_return std::unexpected(std::move(*stopped));
    co_return finishedAnswer(*transfer);
}

QNetworkRequest prepared(QNetworkRequest request, const HttpLimits& limits)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(limits.idle.count()));
    return request;
}

}  // namespace

QString HttpExchange::redirectRefused(int status, const QUrl& target)
{
    const QString where = target.host().isEmpty() ? QStringLiteral("another address") : target.host();
    return QStringLiteral("Mirelon answered HTTP %1, a redirect to %2; redirects are not followed, so nothing was "
                          "sent there.")
        .arg(QString::number(status), where);
}

QString HttpExchange::answerTooLarge(qint64 maxBytes)
{
    return QStringLiteral("Mirelon's answer was larger than %1 and was not read.").arg(sizeText(maxBytes));
}

QString HttpExchange::timedOut() { return QStringLiteral("The request timed out."); }

QString HttpExchange::tookTooLong(std::chrono::milliseconds total)
{
    return QStringLiteral("The request was still running after %1 s and was stopped.")
        .arg(QString::number(double(total.count()) / 1000.0));
}

QCoro::Task<std::expected<HttpAnswer, ClientError>> HttpExchange::send(QNetworkAccessManager& session, QNetworkRequest request,
    QByteArray method, QByteArray body, HttpLimits limits, std::function<void(QNetworkReply*)> started)
{
    request = prepared(std::move(request), limits);
    QNetworkReply* reply
        = method == "GET" && body.isEmpty() ? session.get(request) : session.sendCustomRequest(request, method, body);
    co_return co_await exchange(reply, limits, std::move(started));
}

QCoro::Task<std::expected<HttpAnswer, ClientError>> HttpExchange::send(QNetworkAccessManager& session, QNetworkRequest request,
    QByteArray method, QIODevice* body, HttpLimits limits, std::function<void(QNetworkReply*)> started)
{
    request = prepared(std::move(request), limits);
    QNetworkReply* reply = session.sendCustomRequest(request, method, body);
    co_return co_await exchange(reply, limits, std::move(started));
}

}  // namespace harkwell
