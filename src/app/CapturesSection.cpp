/*
 * Builds the Captures section of the tray menu from a set of inputs, together with the text
 * helpers behind its lines. Times are shown as local HH:mm. rows gives an empty list when there
 * are no jobs, nothing is watched and there is no problem to report. Otherwise it stacks a header,
 * then problem captions: pairing, folder access, vault refusal and vaults left behind. The job
 * counts follow, then, while watching, the heartbeat and the per-folder warnings. The log button
 * and, when there is a recent note, a button for it close the section.
 */
#include "app/CapturesSection.h"

#include "app/DayLabel.h"

namespace harkwell {

namespace {

// Voice Memos keeps no folder on this system: its absence is the usual state, not a problem to tell.
bool isAccessProblem(const std::optional<CaptureAccess::State>& access)
{
    // Only a present state that is a problem, and not of kind Missing, counts. An absent state
    // counts as no problem.
    return access && access->isProblem() && access->kind() != CaptureAccess::State::Kind::Missing;
}

QString clockTime(const QDateTime& time) { return time.toLocalTime().toString(QStringLiteral("HH:mm")); }

}  // namespace

QString CapturesSection::notAnsweringLine(const QString& folderName, const QDateTime& since, const QString& reason)
{
    // For example, "Notes" since 09:05 with reason "timeout" gives "Notes is not answering since
    // 09:05: timeout". An empty reason drops the colon and everything after it.
    const QString line = folderName + QStringLiteral(" is not answering since ") + clockTime(since);
    return reason.isEmpty() ? line : line + QStringLiteral(": ") + reason;
}

QString CapturesSection::captureSummary(const CaptureStatus::Snapshot& snapshot)
{
    QStringList parts;
    // Zero counts are left out, so a snapshot with all counts zero gives an empty string. Pending
    // 2 and failed 1 give "2 pending, 1 failed".
    const auto add = [&parts](int count, const char* word) {
        if (count >= 1)
            parts << QString::number(count) + QLatin1Char(' ') + QLatin1String(word);
    };
    add(snapshot.pending, "pending");
    add(snapshot.processing, "processing");
    add(snapshot.done, "done");
    add(snapshot.failed, "failed");
    return parts.join(QStringLiteral(", "));
}

QString CapturesSection::heartbeatLine(const std::optional<QDateTime>& lastPoll, const std::optional<QDateTime>& lastNewCapture,
    const QDateTime& now, bool vaultRefuses)
{
    // No poll yet means the watcher is still starting. A vault refusal takes precedence over the
    // last-new report, because new files wait for the vault.
    if (!lastPoll)
        return QStringLiteral("Capture: starting\u2026");
    QString line = QStringLiteral("Checked ") + clockTime(*lastPoll);
    if (vaultRefuses)
        return line + QStringLiteral(" \u00b7 new files wait for the vault");
    if (!lastNewCapture)
        return line + QStringLiteral(" \u00b7 nothing new since launch");
    return line + QStringLiteral(" \u00b7 last new ") + DayLabel::format(*lastNewCapture, now) + QLatin1Char(' ')
           + clockTime(*lastNewCapture);
}

MenuRows CapturesSection::rows(const Inputs& inputs, const Actions& actions)
{
    const CaptureStatus::Snapshot& snapshot = inputs.snapshot;
    const int jobs = snapshot.pending + snapshot.processing + snapshot.done + snapshot.failed;
    // Upload on with isPaired either empty or answering false counts as not connected. The
    // callback is called only when upload is on.
    const bool notConnected = inputs.uploadEnabled && !(inputs.isPaired && inputs.isPaired());
    const bool accessProblem = isAccessProblem(inputs.access);
    // An empty list leaves the whole section, header included, out of the menu.
    if (jobs < 1 && !inputs.watching && !notConnected && !accessProblem && !inputs.vaultRefusal && inputs.leftBehind.isEmpty())
        return {};

    MenuRows rows{MenuRow::header(QStringLiteral("Captures"))};
    if (notConnected) {
        rows << MenuRow::caption(QStringLiteral("Mirelon not connected"));
        rows << MenuRow::button(QStringLiteral("Connect in Settings\u2026"), actions.showSettings).keyed(u'C');
    }
    if (accessProblem)
        rows << MenuRow::caption(inputs.access->summary(QStringLiteral("Voice Memos")));
    if (inputs.vaultRefusal)
        rows << MenuRow::caption(CaptureStatus::refusalLine(*inputs.vaultRefusal));
    for (const EarlierVaults::LeftBehind& left : inputs.leftBehind)
        rows << MenuRow::caption(EarlierVaults::line(left));
    if (jobs >= 1)
        rows << MenuRow::caption(captureSummary(snapshot));
    // The heartbeat, overdue and not-answering lines appear only while watching, even if the
    // inputs hold folders.
    if (inputs.watching) {
        rows << MenuRow::caption(
            heartbeatLine(inputs.lastPoll, inputs.lastNewCapture, inputs.now, inputs.vaultRefusal.has_value()));
        for (const QString& folder : inputs.overduePolls)
            rows << MenuRow::caption(QStringLiteral("Checking ") + folder + QStringLiteral(" is overdue"));
        for (const Unanswered& folder : inputs.notAnswering)
            rows << MenuRow::caption(notAnsweringLine(folder.name, folder.since, folder.reason));
    }
    rows << MenuRow::button(QStringLiteral("Open capture log"), actions.openLog).keyed(u'L');
    if (snapshot.mostRecentId) {
        const QString id = *snapshot.mostRecentId;
        // An untitled note goes by its id, not by nothing.
        const QString title = snapshot.mostRecentTitle.value_or(QString()).trimmed();
        // The lambda captures id by value, so the button keeps its own copy of it. An empty
        // openInboxNote leaves the button doing nothing.
        rows << MenuRow::button(QStringLiteral("Latest: ") + (title.isEmpty() ? id : title), [open = actions.openInboxNote, id] {
            if (open)
                open(id);
        }).keyed(u'a');
    }
    return rows;
}

}  // namespace harkwell
