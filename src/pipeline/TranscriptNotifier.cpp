/*
 * Gathers the pipeline's capture reports into three pending lists (sent, ready, failed) and posts
 * at most one notification per non-empty list when a scheduled flush runs. Each report builds its
 * item from the capture's note frontmatter, prunes reports that a later stage supersedes, and
 * reschedules the flush; only the most recently scheduled flush may post. The delay is the settle
 * delay, shortened so that a batch never waits past the cap counted from its first report. Every
 * notice goes through post, which checks the application identity and notification permission and
 * may ask for permission first. Command failures, recordings not sent, held-up vaults and the test
 * notice are posted at once, except that a command failure is folded into a ready notice still
 * waiting in its batch.
 */
#include "pipeline/TranscriptNotifier.h"

#include "foundation/HarkwellLog.h"
#include "foundation/InboxNoteFormat.h"
#include "foundation/Settings.h"
#include "platform/identity/Identity.h"
#include "platform/notifications/Notifications.h"
#include "platform/paths/Paths.h"
#include "platform/threads/MainThread.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <functional>

namespace harkwell {

namespace {

// Every request built in post carries this same thread identifier.
constexpr char kThreadIdentifier[] = "harkwell.transcripts";
constexpr char kSendAgain[] = "Send it again from Settings > Captures > Upload pending captures.";
// Separates the kind from the duration in notice bodies, as in "Voice memo · 3 min".
const QString kMiddleDot = QStringLiteral(" \u00B7 ");

// Any classification other than the two known ones, including an empty one, reads as "Audio".
QString kindLabel(const QString& classification)
{
    if (classification == QLatin1String("meeting_recording"))
        return QStringLiteral("Meeting recording");
    if (classification == QLatin1String("voice_memo"))
        return QStringLiteral("Voice memo");
    return QStringLiteral("Audio");
}

// No value or under one second gives no text. Under a minute gives exact seconds. Otherwise
// minutes are rounded to the nearest: 89 s gives (89+30)/60 = 1 min and 90 s gives 120/60 = 2 min.
// The qint64 keeps the +30 from overflowing near the int limit.
std::optional<QString> durationText(std::optional<int> seconds)
{
    if (!seconds || *seconds < 1)
        return std::nullopt;
    if (*seconds < 60)
        return QStringLiteral("%1 s").arg(*seconds);
    return QStringLiteral("%1 min").arg((qint64(*seconds) + 30) / 60);  // halves round up
}

// Any status other than the two named ones, including an unknown one, gets the generic wording.
QString failureReason(const QString& status)
{
    if (status == QLatin1String("upload_failed"))
        return QStringLiteral("the upload failed");
    if (status == QLatin1String("poll_timeout"))
        return QStringLiteral("Mirelon did not finish it in time");
    return QStringLiteral("Mirelon could not transcribe it");
}

// Falls back to the capture id when the note gave no title.
template <typename Item> QString displayName(const Item& item) { return item.title.value_or(item.id); }

template <typename Item> QString describe(const Item& item)
{
    QString text = kindLabel(item.classification);
    if (const auto duration = durationText(item.durationSec))
        text += kMiddleDot + *duration;
    return text;
}

// `reason` must read as the end of a sentence, since it is placed right after "The
// after-transcript command".
QString commandSentence(const QString& reason) { return QStringLiteral("The after-transcript command %1.").arg(reason); }

// Used before each append, so each list holds at most one item per id and a repeated report moves
// that id to the end.
template <typename Item> void removeId(QList<Item>& items, const QString& id)
{
    items.removeIf([&](const Item& item) { return item.id == id; });
}

// The pending flush: waits on the notifier's clock and then flushes, unless the notifier is gone
// or a later report has scheduled another flush in its place.
QCoro::Task<> flushAfter(Clock& clock, std::chrono::milliseconds delay, std::function<void()> flushIfCurrent)
{
    // scheduleFlush discards the returned task, so this runs on its own. The callback, not the
    // sleep, decides whether anything happens when it wakes.
    co_await clock.sleep(delay);
    flushIfCurrent();
}

}  // namespace

// Only references are kept, so the settings, clock and notifications must outlive the notifier.
TranscriptNotifier::TranscriptNotifier(
    Settings& settings, Clock& clock, Notifications& notifications, bool hasBundleIdentifier, QObject* parent)
    : QObject(parent), m_settings(settings), m_clock(clock), m_notifications(notifications),
      m_hasBundleIdentifier(hasBundleIdentifier)
{
}

// Reads the vault path from the settings on every call, so a changed vault applies to the next
// path built.
QString TranscriptNotifier::vaultRoot() const { return Paths::expandTilde(m_settings.settings().vaultPath); }
QString TranscriptNotifier::inboxFolder() const { return vaultRoot() + QStringLiteral("/_inbox"); }
QString TranscriptNotifier::notePath(const QString& id) const
{
    return inboxFolder() + QLatin1Char('/') + id + QStringLiteral(".md");
}

// Each kind has its own notify setting, which counts as on when unset. A kind that is switched off
// returns before any list changes or any flush is scheduled.
void TranscriptNotifier::receive(const CaptureEvent& event)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const AppSettings settings = m_settings.settings();
    switch (event.kind) {
    case CaptureEvent::Kind::Sent:
        if (!settings.notifyVoiceMemoSent.value_or(true))
            return;
        // Removing and then appending puts the newest report last; the batch notices take their
        // identifier from the last item.
        removeId(m_sent, event.id);
        m_sent.append(item(event.id, QStringLiteral("sent")));
        break;
    case CaptureEvent::Kind::TranscriptReady:
        if (!settings.notifyTranscriptReady.value_or(true))
            return;
        removeId(m_ready, event.id);
        m_ready.append(item(event.id, QStringLiteral("done")));
        break;
    case CaptureEvent::Kind::Failed:
        if (!settings.notifyTranscriptFailed.value_or(true))
            return;
        removeId(m_failed, event.id);
        m_failed.append(item(event.id, event.status));
        break;
    }

    // A transcript that is ready supersedes any earlier word about the same capture, and a
    // failure supersedes its "sending".
    for (const Item& ready : std::as_const(m_ready))
        removeId(m_failed, ready.id);
    for (const Item& ready : std::as_const(m_ready))
        removeId(m_sent, ready.id);
    for (const Item& failed : std::as_const(m_failed))
        removeId(m_sent, failed.id);

    // Every accepted report reschedules, which pushes the flush back by up to the settle delay,
    // even when pruning just removed the item it added.
    scheduleFlush();
}

// When the frontmatter cannot be read, the item keeps the id as its name, "voice_memo" and no
// duration. The creation time is copied only for "sent" items, the only ones postSent shows it
// for.
TranscriptNotifier::Item TranscriptNotifier::item(const QString& id, const QString& status) const
{
    Item made{id, std::nullopt, QStringLiteral("voice_memo"), std::nullopt, status, std::nullopt};
    const auto stub = InboxNoteFormat::readFrontmatter(notePath(id));
    if (stub) {
        made.title = stub->title;
        made.classification = stub->classification;
        made.durationSec = stub->audioDurationSec;
        if (status == QLatin1String("sent"))
            made.created = stub->created;
    }
    return made;
}

// Example: the first report comes at 0 s and more follow every 8 s. At 56 s untilCap is 4 s, so
// the delay is min(10 s, 4 s) = 4 s and the batch posts at 60 s. Once the cap has passed, untilCap
// is negative and the delay is clamped to zero.
void TranscriptNotifier::scheduleFlush()
{
    const std::chrono::milliseconds now = m_clock.monotonic();
    if (!m_firstEventAt)
        m_firstEventAt = now;

    const auto sinceFirst = now - *m_firstEventAt;
    const auto untilCap = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxDelay) - sinceFirst;
    const auto delay = std::max(std::chrono::milliseconds::zero(), std::min<std::chrono::milliseconds>(kSettleDelay, untilCap));

    // Raising the generation makes any flush still sleeping do nothing when it wakes. The QPointer
    // makes a flush that wakes after the notifier is destroyed do nothing too.
    const quint64 generation = ++m_flushGeneration;
    m_flushPending = true;
    QPointer<TranscriptNotifier> self(this);
    flushAfter(m_clock, delay, [self, generation] {
        if (self && self->m_flushPending && self->m_flushGeneration == generation)
            self->flush();
    });
}

// The state is cleared and the lists are taken before anything is posted, so a report arriving
// during posting starts a fresh batch with its own first-report time.
void TranscriptNotifier::flush()
{
    m_flushPending = false;
    m_firstEventAt.reset();
    const QList<Item> sent = std::exchange(m_sent, {});
    const QList<Item> ready = std::exchange(m_ready, {});
    const QList<Item> failed = std::exchange(m_failed, {});
    if (!sent.isEmpty())
        postSent(sent);
    if (!ready.isEmpty())
        postReady(ready);
    if (!failed.isEmpty())
        postFailed(failed);
}

// Compares calendar dates in local time. daysTo is positive when the recording lies in the past:
// one made at 23:50 and announced at 00:10 gives 1, "Yesterday". A creation time ahead of the
// clock gives -1, "Tomorrow", and anything further off gives a plain date.
QString TranscriptNotifier::recordedAt(const QDateTime& created) const
{
    const QLocale locale;
    const QDateTime local = created.toLocalTime();
    const qint64 daysAgo = local.date().daysTo(m_clock.now().toLocalTime().date());
    QString day;
    if (daysAgo == 0)
        day = tr("Today");
    else if (daysAgo == 1)
        day = tr("Yesterday");
    else if (daysAgo == -1)
        day = tr("Tomorrow");
    else
        day = locale.toString(local.date(), QStringLiteral("d MMM yyyy"));
    return tr("%1 at %2").arg(day, locale.toString(local.time(), QLocale::ShortFormat));
}

// A single sent notice uses the same identifier as the single ready notice for that id. A batch is
// named after its last, newest item.
void TranscriptNotifier::postSent(const QList<Item>& items)
{
    if (items.size() == 1) {
        const Item& item = items.constFirst();
        QString body = kindLabel(item.classification);
        if (item.created)
            body += QStringLiteral(" recorded ") + recordedAt(*item.created);
        if (const auto duration = durationText(item.durationSec))
            body += kMiddleDot + *duration;
        body += QStringLiteral("\nThe transcript follows in a few minutes.");
        post(QStringLiteral("harkwell.transcript.") + item.id, QStringLiteral("Sending to Mirelon"), body,
            {{QStringLiteral("filePath"), notePath(item.id)}});
        return;
    }
    post(QStringLiteral("harkwell.sent.") + items.constLast().id,
        QStringLiteral("Sending %1 voice memos to Mirelon").arg(items.size()),
        QStringLiteral("The transcripts follow over the next minutes."), {{QStringLiteral("filePath"), inboxFolder()}});
}

void TranscriptNotifier::postReady(const QList<Item>& items)
{
    if (items.size() == 1) {
        const Item& item = items.constFirst();
        // The note path opened below is built from the id, so a note renamed in the inbox is not
        // followed.
        QString body = displayName(item) + QLatin1Char('\n') + describe(item);
        // A banner shows a notice's first lines only: what went wrong comes before what went well.
        if (item.commandFailure)
            body = commandSentence(*item.commandFailure) + QLatin1Char('\n') + body;
        post(QStringLiteral("harkwell.transcript.") + item.id, QStringLiteral("Transcript ready"), body,
            openInfo(notePath(item.id), QStringLiteral("_inbox/") + item.id));
        return;
    }
    QStringList names;
    // Walks from the newest item backwards and takes at most three names. With five items it names
    // the 5th, 4th and 3rd, then adds " and 2 more".
    for (qsizetype i = items.size() - 1; i >= 0 && names.size() < 3; --i)
        names.append(displayName(items.at(i)));
    QString body = names.join(QStringLiteral("; "));
    if (items.size() > 3)
        body += QStringLiteral(" and %1 more").arg(items.size() - 3);
    QList<Item> commandFailures;
    for (const Item& item : items)
        if (item.commandFailure)
            commandFailures.append(item);
    // A single command failure is named with its reason, while several are only counted. Either
    // way the line goes first, for the banner reason given above.
    if (commandFailures.size() == 1)
        body = QStringLiteral("For %1, the after-transcript command %2.\n")
                   .arg(displayName(commandFailures.constFirst()), *commandFailures.constFirst().commandFailure)
               + body;
    else if (commandFailures.size() > 1)
        body = QStringLiteral("The after-transcript command failed for %1 of them; the capture log says why.\n")
                   .arg(commandFailures.size())
               + body;
    post(QStringLiteral("harkwell.transcripts.") + items.constLast().id, QStringLiteral("%1 transcripts ready").arg(items.size()),
        body, {{QStringLiteral("filePath"), inboxFolder()}});
}

// Every failed notice carries the captureSettings action, the same place the text sends the user.
void TranscriptNotifier::postFailed(const QList<Item>& items)
{
    const QMap<QString, QString> payload{{QStringLiteral("action"), QStringLiteral("captureSettings")}};
    if (items.size() == 1) {
        const Item& item = items.constFirst();
        const QString body = displayName(item) + QStringLiteral(" (") + kindLabel(item.classification).toLower()
                             + QStringLiteral("): ") + failureReason(item.status) + QStringLiteral(". ")
                             + QLatin1String(kSendAgain);
        post(QStringLiteral("harkwell.transcript.failed.") + item.id, QStringLiteral("Transcript failed"), body, payload);
        return;
    }
    // A batch gives only the last item's reason, even when the items failed for different reasons.
    const QString body = failureReason(items.constLast().status)
                         + QStringLiteral(" for %1 captures. Send them again from Settings > Captures > Upload pending captures.")
                               .arg(items.size());
    post(QStringLiteral("harkwell.transcripts.failed.") + items.constLast().id,
        QStringLiteral("%1 transcripts failed").arg(items.size()), body, payload);
}

QMap<QString, QString> TranscriptNotifier::openInfo(const QString& notePath, const QString& vaultRelative) const
{
    QMap<QString, QString> info{{QStringLiteral("filePath"), notePath}};
    if (!QFileInfo::exists(vaultRoot() + QStringLiteral("/.obsidian")))
        return info;
    // Encoded here, so that "&", "=", "+" or "#" in a vault or note name stay inside their value.
    const auto encode = [](const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value, "/")); };
    const QString query
        = QStringLiteral("vault=") + encode(m_settings.settings().vaultName) + QStringLiteral("&file=") + encode(vaultRelative);
    QUrl link;
    link.setScheme(QStringLiteral("obsidian"));
    link.setHost(QStringLiteral("open"));
    link.setQuery(query, QUrl::StrictMode);
    if (link.isValid())
        info.insert(QStringLiteral("obsidianLink"), link.toString(QUrl::FullyEncoded));
    return info;
}

// Without an identity, or with notifications denied, `done` hears the reason at once. Otherwise it
// hears through `added` once the notifications service answers the add or the permission request.
void TranscriptNotifier::post(const QString& identifier, const QString& title, const QString& body,
    const QMap<QString, QString>& payload, const Posted& done)
{
    const auto tell = [done](const std::optional<QString>& failure) {
        if (done)
            done(failure);
    };
    if (!m_hasBundleIdentifier) {
        tell(QStringLiteral("Not shown: this copy of harkwell has no application identity."));
        return;
    }

    NotificationRequest request{identifier, title, body, QString::fromLatin1(kThreadIdentifier), payload, true};
    const auto added = [identifier, tell](std::expected<void, NotificationError> result) {
        if (!result)
            HarkwellLog::log(
                QStringLiteral("[harkwell] notifications: could not post %1: %2").arg(identifier, result.error().text));
        tell(result ? std::nullopt : std::optional<QString>(QStringLiteral("Not shown: ") + result.error().text));
    };

    Notifications& notifications = m_notifications;
    switch (notifications.authorization()) {
    case NotificationAuthorization::Authorized:
        notifications.add(request, added);
        return;
    case NotificationAuthorization::NotDetermined:
        // The request and the result handler are captured by value so they outlive this call. A
        // declined permission is reported through the same handler as a failed post.
        notifications.requestAuthorization([&notifications, request, added](bool granted) {
            HarkwellLog::log(QStringLiteral("[harkwell] notifications: permission %1")
                                 .arg(granted ? QStringLiteral("granted") : QStringLiteral("declined")));
            if (granted)
                notifications.add(request, added);
            else
                added(std::unexpected(NotificationError{QStringLiteral("no notification service answers")}));
        });
        return;
    case NotificationAuthorization::Denied:
        HarkwellLog::log(QStringLiteral("[harkwell] notifications: off for harkwell; not posting %1").arg(identifier));
        tell(QStringLiteral("Notifications are off for harkwell"));
        return;
    }
}

// Gated by the "transcript failed" setting. While a ready item for the id waits in the batch, the
// reason is attached to it and nothing is posted now; otherwise the notice is posted at once, with
// its name taken from the note.
void TranscriptNotifier::commandFailed(const QString& id, const QString& reason)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_settings.settings().notifyTranscriptFailed.value_or(true))
        return;
    for (Item& waiting : m_ready) {
        if (waiting.id == id) {
            waiting.commandFailure = reason;
            return;
        }
    }
    const Item failed = item(id, QStringLiteral("done"));
    post(QStringLiteral("harkwell.aftertranscript.failed.") + id, QStringLiteral("After-transcript command failed"),
        displayName(failed) + QLatin1Char('\n') + commandSentence(reason)
            + QStringLiteral(" The end of its output is in the capture log."),
        {{QStringLiteral("filePath"), notePath(id)}});
}

// Gated like the other failure notices, and posted without batching.
void TranscriptNotifier::recordingNotSent(const QString& id, const QString& message)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_settings.settings().notifyTranscriptFailed.value_or(true))
        return;
    post(QStringLiteral("harkwell.recording.notsent.") + id, QStringLiteral("Recording not sent"), message,
        {{QStringLiteral("action"), QStringLiteral("recorder")}});
}

// Gated by no setting and always logged. The fixed identifier gives every such notice the same
// identifier, and the first letter of `reason` is upper-cased to start the sentence.
void TranscriptNotifier::vaultHoldsUpCaptures(const QString& reason)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    HarkwellLog::log(
        QStringLiteral("[harkwell] capture pipeline: told the user: the vault holds up a recording (%1)").arg(reason));
    post(QStringLiteral("harkwell.vault.refusing"), QStringLiteral("The vault cannot take new notes"),
        reason.left(1).toUpper() + reason.mid(1)
            + QStringLiteral(". A recording waits to be captured; harkwell takes it as soon as the vault takes notes again, "
                             "and nothing is lost meanwhile."),
        {{QStringLiteral("action"), QStringLiteral("captureSettings")}});
}

// Goes straight to post and bypasses the notify settings, so the sample shows even when the user
// has switched a kind off.
void TranscriptNotifier::sendTest(const Posted& done)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    post(QStringLiteral("harkwell.test"), QStringLiteral("Transcript ready"),
        QStringLiteral("This is a test notification from harkwell.\nMeeting recording \u00B7 42 min"),
        {{QStringLiteral("filePath"), inboxFolder()}}, done);
}

// Without an application identity this answers false, since such a process posts nothing and asks
// for nothing.
bool TranscriptNotifier::notificationsDenied()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_hasBundleIdentifier)
        return false;
    return m_notifications.authorization() == NotificationAuthorization::Denied;
}

// Static, and it only logs; no settings pane is opened.
void TranscriptNotifier::openNotificationSettings()
{
    // The desktop keeps no per-application notification pane to open.
    HarkwellLog::log(
        QStringLiteral("[harkwell] notifications: notification settings for %1 are the desktop's own; nothing to open")
            .arg(QString::fromLatin1(identity::kBundleIdentifier)));
}

}  // namespace harkwell
