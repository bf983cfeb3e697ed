/*
 * Builds the rows of the menu's file lists. Each file becomes a row, and a list is cut at
 * kMostFileRows with a caption counting the rest. Submenus hold the files by value and make their
 * rows only when opened. Files are grouped by top folder or by local calendar day, and past a
 * threshold the days become submenus, with those beyond the limit put under "Older" by month. Day
 * submenus carry fill keys made from the whole list's address, length, time basis and day.
 */
#include "app/DayMenus.h"

#include "app/DayLabel.h"
#include "app/MenuText.h"
#include "vault/FileDates.h"

#include <QLocale>

#include <algorithm>

namespace harkwell {

// Unset gives 15; 0 or -3 both give 1.
int DayMenus::threshold(const std::optional<int>& setting) { return setting ? std::max(*setting, 1) : kDefaultThreshold; }

int DayMenus::dayLimit(const std::optional<int>& setting) { return setting ? std::max(*setting, 1) : kDefaultDayLimit; }

namespace {

// Hex address, a colon, then the size: 3 entries at 0x7f10 give "7f10:3". Two lists with equal
// content at different places get different keys.
QByteArray placeKey(const void* place, qsizetype size)
{
    return QByteArray::number(quintptr(place), 16) + ':' + QByteArray::number(size);
}

}  // namespace

QByteArray DayMenus::listKey(const QList<FileEntry>& files) { return placeKey(files.constData(), files.size()); }

QByteArray DayMenus::listKey(const FileEntryList& files) { return placeKey(files.identity(), files.size()); }

QString DayMenus::fileLabel(const FileEntry& file)
{
    QString detail;
    if (file.domain())
        detail = file.fileType()
                     ? MenuText::isolated(*file.domain()) + QStringLiteral(" / ") + MenuText::isolated(*file.fileType())
                     : MenuText::isolated(*file.domain());
    else
        detail = MenuText::isolated(file.parentFolder());
    return MenuText::isolated(file.filename()) + QStringLiteral("  \u2014  ") + detail;
}

MenuRow DayMenus::fileRow(const FileEntry& file, const Open& open)
{
    // The path is copied into the row, so the row does not depend on the FileEntry after this; an
    // empty Open makes the click do nothing.
    return MenuRow::button(fileLabel(file), [open, url = file.fullPath()] {
        if (open)
            open(url);
    });
}

MenuRows DayMenus::fileRows(const QList<FileEntry>& files, const Open& open)
{
    // For 300 files: 250 rows, then the caption "50 more…", hence the reserve of listed + 1.
    const qsizetype listed = std::min(files.size(), kMostFileRows);
    MenuRows rows;
    rows.reserve(listed + 1);
    for (qsizetype i = 0; i < listed; ++i)
        rows << fileRow(files[i], open);
    if (files.size() > listed)
        rows << MenuRow::caption(moreFilesLine(files.size() - listed));
    return rows;
}

QString DayMenus::moreFilesLine(qsizetype more)
{
    return QStringLiteral("%L1 more, not listed here: Search Vault finds them").arg(more);
}

MenuRow DayMenus::fileSubmenu(QString label, const QList<FileEntry>& files, const Open& open)
{
    return MenuRow::lazySubmenu(std::move(label), [files, open] { return fileRows(files, open); });
}

MenuRows DayMenus::fileRowsOfDay(const QList<FileEntry>& files, TimeBasis basis, const Open& open)
{
    MenuRows rows = fileRows(files, open);
    // Uses the same bound as fileRows, so the "more" caption at index 250 gets no time.
    for (qsizetype i = 0; i < std::min(files.size(), kMostFileRows); ++i)
        rows[i].trailing = FileDates::effective(files[i], basis).toLocalTime().toString(QStringLiteral("HH:mm"));
    return rows;
}

MenuRow DayMenus::daySubmenu(QString label, const QList<FileEntry>& files, TimeBasis basis, const Open& open)
{
    return MenuRow::lazySubmenu(std::move(label), [files, basis, open] { return fileRowsOfDay(files, basis, open); });
}

QList<DayMenus::FolderGroup> DayMenus::groupByFolder(const QList<FileEntry>& files)
{
    QList<FolderGroup> groups;
    for (const FileEntry& file : files) {
        // "Notes/2024/a.md" goes under "Notes"; "a.md" and "/a.md" (empty parts skipped) go under
        // "(root)".
        const QStringList pieces = file.relativePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QString key = pieces.size() >= 2 ? pieces.first() : QStringLiteral("(root)");
        auto group = std::find_if(groups.begin(), groups.end(), [&](const FolderGroup& g) { return g.folder == key; });
        if (group == groups.end())
            groups.append({key, {file}});
        else
            group->files.append(file);
    }
    // Bigger groups first; groups of equal size by folder name. Folder names are unique, so there
    // are no further ties.
    std::stable_sort(groups.begin(), groups.end(), [](const FolderGroup& a, const FolderGroup& b) {
        if (a.files.size() != b.files.size())
            return a.files.size() > b.files.size();
        return a.folder < b.folder;
    });
    return groups;
}

QList<DayMenus::DayGroup> DayMenus::groupByDay(const QList<FileEntry>& files, TimeBasis basis)
{
    QList<DayGroup> groups;
    for (const FileEntry& file : files) {
        // The day is the local date of the file's effective time under the chosen basis.
        const QDate day = FileDates::effective(file, basis).toLocalTime().date();
        auto group = std::find_if(groups.begin(), groups.end(), [&](const DayGroup& g) { return g.day == day; });
        if (group == groups.end())
            groups.append({day, {file}});
        else
            group->files.append(file);
    }
    for (DayGroup& group : groups)
        FileDates::sortNewestFirst(group.files, basis);
    // Days are unique keys, so an unstable sort cannot reorder equal ones.
    std::sort(groups.begin(), groups.end(), [](const DayGroup& a, const DayGroup& b) { return a.day > b.day; });
    return groups;
}

QString DayMenus::dayLabel(const QDate& day, const QDateTime& now) { return DayLabel::format(day.startOfDay(), now); }

QString DayMenus::monthLabel(const QDate& month)
{
    const QLocale locale;
    return locale.standaloneMonthName(month.month(), QLocale::LongFormat) + QLatin1Char(' ') + QString::number(month.year());
}

MenuRows DayMenus::dayMenus(const QList<DayItem>& days, int limit, const QDateTime& now)
{
    const auto daySubmenu = [&now](const DayItem& item) {
        // "<day label> (4)" for a day of four files; the item's key becomes the row's fill key.
        MenuRow row = MenuRow::lazySubmenu(QStringLiteral("%1 (%2)").arg(dayLabel(item.day, now)).arg(item.count), item.content);
        row.fillKey = item.key;
        return row;
    };

    MenuRows rows;
    // A limit below 1 counts as 1. For 12 days and a limit of 10, rows come for 10 days and the 2
    // older ones go under "Older". An empty list gives no rows.
    const qsizetype shown = std::min<qsizetype>(std::max(limit, 1), days.size());
    for (qsizetype i = 0; i < shown; ++i)
        rows << daySubmenu(days[i]);
    if (shown == days.size())
        return rows;

    struct Month {
        QDate first;
        qsizetype count = 0;
        MenuRows days;
    };
    QList<Month> months;
    qsizetype olderCount = 0;
    for (qsizetype i = shown; i < days.size(); ++i) {
        const DayItem& item = days[i];
        // Days are bucketed by the first of their month, and each month keeps its days in the
        // order given. olderCount sums file counts, not days.
        const QDate first(item.day.year(), item.day.month(), 1);
        auto month = std::find_if(months.begin(), months.end(), [&](const Month& m) { return m.first == first; });
        if (month == months.end())
            month = months.insert(months.end(), Month{first, 0, {}});
        month->count += item.count;
        month->days << daySubmenu(item);
        olderCount += item.count;
    }
    std::stable_sort(months.begin(), months.end(), [](const Month& a, const Month& b) { return a.first > b.first; });

    MenuRows older;
    for (const Month& month : months)
        older << MenuRow::submenu(QStringLiteral("%1 (%2)").arg(monthLabel(month.first)).arg(month.count), month.days);
    // "Older (37)" when the older days hold 37 files.
    rows << MenuRow::submenu(QStringLiteral("Older (%1)").arg(olderCount), older).keyed(u'O');
    return rows;
}

MenuRows DayMenus::flatOrByDay(
    const QList<FileEntry>& files, int threshold, TimeBasis basis, int limit, const QDateTime& now, const Open& open)
{
    // With the threshold at 15, 15 files stay flat and 16 are split by day.
    if (files.size() <= threshold)
        return fileRows(files, open);
    QList<DayItem> days;
    // A day's rows are its files of the whole list, which outlives the day's own.
    const QByteArray key = listKey(files) + ' ' + QByteArray::number(int(basis)) + ' ';
    for (const DayGroup& group : groupByDay(files, basis))
        days.append({group.day, group.files.size(),
            [whole = files, files = group.files, basis, open] { return fileRowsOfDay(files, basis, open); },
            key + QByteArray::number(group.day.toJulianDay())});
    return dayMenus(days, limit, now);
}

bool DayMenus::scalarLess(const QString& a, const QString& b)
{
    // Compares code points after NFC, so composed and decomposed "é" are equal. Unlike UTF-16
    // order, a character above U+FFFF sorts after U+E000–U+FFFF.
    const QList<uint> x = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> y = b.normalized(QString::NormalizationForm_C).toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace harkwell
