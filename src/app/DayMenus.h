#pragma once
// The pieces every file list of the menu is made of: the file row, grouping by top-level folder
// and by calendar day, the day submenus with their "Older" submenu by month, and the choice
// between a flat list and day submenus. Days are local calendar days.

#include "app/MenuRow.h"
#include "foundation/AppSettings.h"
#include "foundation/FileEntry.h"
#include "foundation/FileEntryList.h"

#include <QDate>
#include <QDateTime>
#include <QUrl>

#include <functional>
#include <optional>

namespace harkwell {

class DayMenus {
public:
    using Open = std::function<void(const QUrl&)>;

    struct DayGroup {
        QDate day;
        QList<FileEntry> files;  // newest first
    };
    struct FolderGroup {
        QString folder;
        QList<FileEntry> files;  // in the order they were given
    };
    // One day submenu: its day, the number its label shows and what it holds, built when it opens,
    // and what that is made of, when it can say (see MenuRow::fillKey).
    struct DayItem {
        QDate day;
        qsizetype count = 0;
        std::function<MenuRows()> content;
        QByteArray key;
    };

    static constexpr int kDefaultThreshold = 15;
    static constexpr int kDefaultDayLimit = 10;

    // Unset gives the default; anything below 1 gives 1.
    static int threshold(const std::optional<int>& setting);
    static int dayLimit(const std::optional<int>& setting);
    static TimeBasis basis(const AppSettings& settings) { return settings.timeBasis.value_or(TimeBasis::Modification); }

    // A fill key naming the very list `files` (not its content: the list kept by the submenu filled
    // from it, no other list has its place while it lives), and its length.
    static QByteArray listKey(const QList<FileEntry>& files);
    static QByteArray listKey(const FileEntryList& files);

    // "name  —  domain / type", the domain alone, or the parent folder when there is no domain.
    static QString fileLabel(const FileEntry& file);
    static MenuRow fileRow(const FileEntry& file, const Open& open);
    // One row per file, as far as kMostFileRows, and then a line that says how many more there are.
    static MenuRows fileRows(const QList<FileEntry>& files, const Open& open);
    // The most file rows one level lists. A panel reads a level in one call and draws every row of
    // it: a day of a hundred thousand notes (a fresh clone dates every note today) would not be read
    // within the call's time, if at all, and no one looks through its rows. Plasma's tray draws a
    // level as one window as tall as its rows, and a window past 16,384 pixels stays black: about
    // 640 rows of its usual font, 320 on a screen scaled to twice its size. 250 leaves room for a
    // larger font there, and GNOME Shell draws it at once. The first files of a list are its
    // newest; the rest are found with Search Vault.
    static constexpr qsizetype kMostFileRows = 250;
    // "12,345 more, not listed here: Search Vault finds them"
    static QString moreFilesLine(qsizetype more);
    // A submenu of file rows that makes its rows only when it opens.
    static MenuRow fileSubmenu(QString label, const QList<FileEntry>& files, const Open& open);
    // The rows of one day's files, each with its time beside it: a day's notes often share a name's
    // start and a folder, and the time is what tells them apart.
    static MenuRows fileRowsOfDay(const QList<FileEntry>& files, TimeBasis basis, const Open& open);
    static MenuRow daySubmenu(QString label, const QList<FileEntry>& files, TimeBasis basis, const Open& open);

    // By the first folder of the relative path, "(root)" for a file at the top; more files
    // first, then by name.
    static QList<FolderGroup> groupByFolder(const QList<FileEntry>& files);
    // Newest day first; inside a day, newest file first, files of one instant in their order.
    static QList<DayGroup> groupByDay(const QList<FileEntry>& files, TimeBasis basis);

    // The first `limit` days as submenus, the rest in "Older" by month, newest month first.
    static MenuRows dayMenus(const QList<DayItem>& days, int limit, const QDateTime& now);
    // A submenu per day for more files than `threshold`, else one row per file as given.
    static MenuRows flatOrByDay(
        const QList<FileEntry>& files, int threshold, TimeBasis basis, int limit, const QDateTime& now, const Open& open);

    static QString dayLabel(const QDate& day, const QDateTime& now);
    // The stand-alone month name and the year, "January 2026" in English.
    static QString monthLabel(const QDate& month);

    // Names compared by Unicode scalar after canonical composition, as the delivery folders sort.
    static bool scalarLess(const QString& a, const QString& b);
};

}  // namespace harkwell
