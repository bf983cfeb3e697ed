/*
 * Answers three guard questions about an audio file: modification time, size and playing time.
 * Each answers std::nullopt rather than failing. Time and size come from a link-level stat, so a
 * symbolic link's own data is used. The playing time runs on the probes' own thread pool and is
 * raced against a clock timeout through a one-shot ProbeRace, so a stuck probe costs a thread but
 * never stalls the caller.
 */
#include "capture/CaptureGuards.h"

#include "foundation/HarkwellLog.h"
#include "platform/threads/ThreadPool.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QRegularExpression>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace harkwell {

namespace {

// Wakes the waiting probe at the first of two events: the answer, or the time limit.
class ProbeRace : public QObject {
    Q_OBJECT
public:
    // Only the first call emits, so an answer arriving after the timeout, or a timeout after the
    // answer, cannot wake the waiter twice.
    void settle()
    {
        if (!m_settled) {
            m_settled = true;
            emit settled();
        }
    }
signals:
    void settled();

private:
    bool m_settled = false;
};

// Sleeps on the injected clock, so tests can run the limit out. The QPointer turns a timeout that
// fires after race is gone into nothing.
QCoro::Task<> settleAfter(Clock& clock, std::chrono::milliseconds limit, QPointer<ProbeRace> race)
{
    co_await clock.sleep(limit);
    if (race)
        race->settle();
}

}  // namespace

std::optional<QDateTime> CaptureGuards::modified(const QString& path) const
{
    const std::optional<FileStat> info = m_probes.files.linkStat(path);
    // An invalid time counts as no answer, the same as a failed stat.
    if (!info || !info->modified.isValid())
        return std::nullopt;
    return info->modified;
}

std::optional<qint64> CaptureGuards::size(const QString& path) const
{
    const std::optional<FileStat> info = m_probes.files.linkStat(path);
    if (!info)
        return std::nullopt;
    return info->size;
}

QCoro::Task<std::optional<double>> CaptureGuards::duration(const QString& path) const
{
    AudioDurationProbe* probe = &m_probes.durations;
    // The path is copied into the job, which may outlive this coroutine when the limit runs out.
    QFuture<std::optional<double>> answer = m_probes.durationThreads.run([probe, path] { return probe->duration(path); });

    auto race = std::make_unique<ProbeRace>();
    QFutureWatcher<std::optional<double>> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, race.get(), &ProbeRace::settle);
    watcher.setFuture(answer);
    // Not awaited: this timer races the watcher's finished signal, and whichever settles first
    // wakes the await below.
    settleAfter(m_probes.clock, kDurationProbeLimit, race.get());
    co_await qCoro(race.get(), &ProbeRace::settled);

    // After waking, only the future's own state tells an answer from a timeout. A probe still
    // running is left to finish on its pool thread unheard.
    if (!answer.isFinished()) {
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture: duration probe gave no answer within %1s, treating as unreadable: %2")
                .arg(QString::number(kDurationProbeLimit.count()), path));
        co_return std::nullopt;
    }
    co_return answer.result();
}

std::optional<double> CaptureGuards::parseDuration(const QString& afinfoOutput)
{
    static const QRegularExpression newlines(QStringLiteral("[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    static const QRegularExpression blanksAtEnds(QStringLiteral("^[ \\t]+|[ \\t]+$"));
    static const QRegularExpression decimal(QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    // Splits on every line separator, so "\r\n" gives an empty line between lines, and such lines
    // have no " sec" and are skipped.
    for (QString line : afinfoOutput.split(newlines)) {
        line.remove(blanksAtEnds);
        // The first " sec" counts, so "12.5 seconds" also gives 12.5.
        const qsizetype marker = line.indexOf(QStringLiteral(" sec"));
        if (marker < 0)
            continue;
        QString number = line.left(marker);
        number.remove(blanksAtEnds);
        if (!decimal.match(number).hasMatch())
            continue;
        bool ok = false;
        const double seconds = number.toDouble(&ok);
        if (ok)
            return seconds;
    }
    return std::nullopt;
}

}  // namespace harkwell

#include "CaptureGuards.moc"
