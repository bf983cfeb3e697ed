/*
 * Builds the rows of the tray's "Vault" submenu from the scanner's lists, the settings and one
 * moment, now. submenu() stacks them in a fixed order, each with its accelerator key. The today
 * and recent rows are lazy submenus: their closures capture their own copies of the list,
 * threshold, basis and time and build the rows only when the submenu opens. Each lazy row's
 * fillKey is a string made from the inputs its closure's rows follow from.
 */
#include "app/VaultMenu.h"

#include "app/MenuText.h"
#include "foundation/Counted.h"
#include "vault/FileDates.h"

#include <algorithm>

namespace harkwell {

MenuRow VaultMenu::today(const Inputs& inputs, const DayMenus::Open& open)
{
    // Captured by value below, so the closure keeps this list after inputs is gone.
    const FileEntryList today = inputs.lists.today;
    const int threshold = DayMenus::threshold(inputs.settings.todayGroupThreshold);
    MenuRow row = MenuRow::lazySubmenu(QStringLiteral("Today (%1)").arg(today.size()), [today, threshold, open] {
        if (today.isEmpty())
            return MenuRows{MenuRow::caption(QStringLiteral("No files created today"))};
        const QList<FileEntry> files = today.toList();
        // At or under the threshold the files are listed flat. With a threshold of 10, seven files
        // give seven rows, while twelve give one submenu per folder group, titled with the folder
        // and its count.
        if (files.size() <= threshold)
            return DayMenus::fileRows(files, open);
        MenuRows content;
        for (const DayMenus::FolderGroup& group : DayMenus::groupByFolder(files))
            content << DayMenus::fileSubmenu(
                QStringLiteral("%1 (%2)").arg(MenuText::isolated(group.folder), QString::number(group.files.size())), group.files,
                open);
        return content;
    }).keyed(u'T');
    // The closure's rows depend only on the list and the threshold, so both go into the key.
    row.fillKey = DayMenus::listKey(today) + ' ' + QByteArray::number(threshold);
    return row;
}

MenuRows VaultMenu::recent(const Inputs& inputs, const DayMenus::Open& open)
{
    const TimeBasis basis = DayMenus::basis(inputs.settings);
    const int days = inputs.settings.recentDays;
    const QDateTime now = inputs.now;
    // Start of the local day `days` days before today. With recentDays 7 and now mid-afternoon,
    // the cutoff is the midnight that began the day a week before today, so the current partial
    // day plus seven whole days count.
    const qint64 cutoffMs = now.toLocalTime().date().addDays(-days).startOfDay().toMSecsSinceEpoch();
    const FileEntryList recent = inputs.lists.recent;
    // A file's time is its effective time on the settings' basis, so the same file can fall either
    // side of the cutoff as the basis changes.
    const auto isRecent = [basis, cutoffMs](const FileEntry& file) { return FileDates::effectiveMs(file, basis) >= cutoffMs; };
    // Newest first, so the first file nearly always answers; the days are worked out only when the
    // submenu opens, since a large vault has thousands of files in them.
    if (std::none_of(recent.begin(), recent.end(), isRecent))
        return {};
    // counted() picks "day" or "days" from the number.
    const QString title = QStringLiteral("Recent (%1)").arg(counted(days, QStringLiteral("day"), QStringLiteral("days")));
    // The files are filtered again here, when the submenu opens, because the check above stops at
    // the first recent file.
    MenuRow row = MenuRow::lazySubmenu(title, [recent, isRecent, basis, now, open] {
        QList<FileEntry> kept;
        for (const FileEntry& file : recent)
            if (isRecent(file))
                kept.append(file);
        MenuRows content;
        for (const DayMenus::DayGroup& group : DayMenus::groupByDay(kept, basis))
            content << DayMenus::daySubmenu(
                QStringLiteral("%1 (%2)").arg(DayMenus::dayLabel(group.day, now)).arg(group.files.size()), group.files, basis,
                open);
        return content;
    }).keyed(u'R');
    // The days it shows follow from the cutoff, and their labels from today, which is the cutoff
    // and the number of days.
    row.fillKey = DayMenus::listKey(recent) + ' ' + QByteArray::number(int(basis)) + ' ' + QByteArray::number(cutoffMs) + ' '
                  + QByteArray::number(days);
    return {row};
}

MenuRows VaultMenu::specialFolder(const QString& name, const QList<FileEntry>& files, const std::optional<int>& threshold,
    const Inputs& inputs, const DayMenus::Open& open)
{
    // An empty folder adds no row at all, not an empty submenu.
    if (files.isEmpty())
        return {};
    // Unlike Today and Recent, this content is built now, with no lazy closure. The key is the
    // folder name's first character.
    return {MenuRow::submenu(QStringLiteral("%1 (%2)").arg(name, QString::number(files.size())),
        DayMenus::flatOrByDay(files, DayMenus::threshold(threshold), DayMenus::basis(inputs.settings),
            DayMenus::dayLimit(inputs.settings.menuDayLimit), inputs.now, open))
                .keyed(name.front())};
}

QString VaultMenu::partialLine() { return QStringLiteral("Some files may be missing: the vault was not read in full"); }

MenuRow VaultMenu::submenu(const Inputs& inputs, const Actions& actions)
{
    const DayMenus::Open& open = actions.files.open;
    const AppSettings& settings = inputs.settings;
    MenuRows rows;
    // The counts below are then short of the vault's: said above them until a whole listing comes.
    if (!inputs.lists.whole)
        rows << MenuRow::caption(partialLine());
    // Order of the rows as shown: today, outbox, inbox, handoff, recent, then the search command
    // below a separator.
    rows << today(inputs, open);
    rows << OutboxMenu::rows(inputs.lists.outbox, settings, inputs.now, actions.files);
    rows << specialFolder(QStringLiteral("Inbox"), inputs.lists.inbox, settings.inboxGroupThreshold, inputs, open);
    rows << specialFolder(QStringLiteral("Handoff"), inputs.lists.handoff, settings.handoffGroupThreshold, inputs, open);
    rows << recent(inputs, open);
    rows << MenuRow::separator();
    rows << MenuRow::button(QStringLiteral("Search Vault\u2026"), actions.toggleSearch).keyed(u'S');
    return MenuRow::submenu(QStringLiteral("Vault"), rows).keyed(u'V');
}

}  // namespace harkwell
