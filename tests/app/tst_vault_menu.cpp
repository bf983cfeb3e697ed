// The menu's "Vault" submenu: today's files flat or by folder, the recent days with their cutoff
// and time basis, the inbox and handoff by day with the day limit and "Older" by month, and the
// outbox with its delivery folders, their dates, manifests and mail rows.

#include "MenuTree.h"
#include "app/VaultMenu.h"
#include "support/TempHome.h"

#include <QTest>

using namespace harkwell;
using harkwell::test::findRow;

using Fields = QMap<QString, QString>;
// Lets the data columns and QFETCH below carry an optional threshold or day limit, where an empty
// value means the setting is unset.
Q_DECLARE_METATYPE(std::optional<int>)
using harkwell::test::tree;

namespace {

// A fixed clock, so "Today", "Yesterday", the seven-day window and the day limit always fall on
// the same days; it is passed as in.now and to OutboxMenu::rows.
const QDateTime kNow(QDate(2026, 3, 4), QTime(14, 30));

// Builds a time in kNow's year. It defaults to noon, so a call that gives only a day sits well
// away from both midnights.
QDateTime at(int month, int day, int hour = 12, int minute = 0)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute));
}

// Parent folder is the second-to-last path piece, or empty for a top-level file: "P/sub/a.md"
// gives "sub", "top.md" gives "". Creation defaults to the modification time, so the time bases
// only differ where a test passes both. Full paths sit under /vault, so the URLs that actions
// receive can be compared exactly.
FileEntry file(const QString& relativePath, const QDateTime& modified, const QDateTime& created = {})
{
    const QStringList pieces = relativePath.split('/');
    FileEntry entry;
    entry.id = QUuid::createUuid();
    entry.setFilename(pieces.last());
    entry.setRelativePath(relativePath);
    entry.setParentFolder(pieces.size() > 1 ? pieces[pieces.size() - 2] : QString());
    entry.modificationDate = modified;
    entry.creationDate = created.isValid() ? created : modified;
    entry.setFullPath(QUrl::fromLocalFile("/vault/" + relativePath));
    return entry;
}

// Files n1..nN, all modified on kNow's day at 9:0i, so they land in Today with distinct minutes;
// numbered(2, "A") gives A/n1.md at 9:01 and A/n2.md at 9:02.
QList<FileEntry> numbered(int count, const QString& folder = {})
{
    QList<FileEntry> files;
    for (int i = 1; i <= count; ++i)
        files << file((folder.isEmpty() ? QString() : folder + "/") + QString("n%1.md").arg(i), at(3, 4, 9, i));
    return files;
}

// Sets only the clock; each test fills just the lists and settings it checks, leaving the rest at
// their defaults.
VaultMenu::Inputs inputs()
{
    VaultMenu::Inputs in;
    in.now = kNow;
    return in;
}

// Two files a day on each given day, newest day first.
QList<FileEntry> twoADay(const QList<QDate>& days, const QString& folder)
{
    QList<FileEntry> files;
    // Within a day the "-2" file is written first and stamped 10:02, a minute after "-1", so input
    // order is already newest first, as inboxDays expects of an older day.
    for (const QDate& day : days)
        for (int i : {2, 1})
            files << file(folder + "/" + day.toString("MMdd") + QString("-%1.md").arg(i), QDateTime(day, QTime(10, i)));
    return files;
}

}  // namespace

class VaultMenuTest : public QObject {
    Q_OBJECT
private slots:
    // Pins English month names and time formats, so labels such as "Feb 25", "February 2026" and
    // "09:16" match on any machine.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // A label is the file name, two spaces, an em dash, two spaces, then "domain / type", the
    // domain alone, or the parent folder when no domain is set; a type without a domain is not
    // shown.
    void fileLabel_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("label");
        QTest::newRow("domain and type") << "work"
                                         << "meeting"
                                         << "notes.md  \u2014  work / meeting";
        QTest::newRow("domain alone") << "work"
                                      << ""
                                      << "notes.md  \u2014  work";
        QTest::newRow("type without domain: the folder") << ""
                                                         << "meeting"
                                                         << "notes.md  \u2014  Projects";
    }
    void fileLabel()
    {
        QFETCH(QString, domain);
        QFETCH(QString, type);
        QFETCH(QString, label);
        FileEntry entry = file("Projects/notes.md", at(3, 4));
        if (!domain.isEmpty())
            entry.setDomain(domain);
        if (!type.isEmpty())
            entry.setFileType(type);
        QCOMPARE(DayMenus::fileLabel(entry), label);

        QList<QUrl> opened;
        // A row's action hands the entry's full path, as a local file URL, to the given callback.
        DayMenus::fileRow(entry, [&](const QUrl& url) { opened << url; }).action();
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile("/vault/Projects/notes.md")});
    }

    void today_data()
    {
        QTest::addColumn<QList<FileEntry>>("files");
        QTest::addColumn<std::optional<int>>("threshold");
        // Expected rows carry two spaces of indent per level below the submenu's own title.
        QTest::addColumn<QStringList>("menu");  // two levels: "Today (N)" and its rows

        // Even with no files, Today still appears with a count of 0 and a placeholder row.
        QTest::newRow("no files") << QList<FileEntry>{} << std::optional<int>{}
                                  << QStringList{"Today (0)", "  No files created today"};
        {
            // Fifteen top-level files stay flat; each label ends after the dash because those
            // files have no parent folder.
            QStringList flat{"Today (15)"};
            for (int i = 1; i <= 15; ++i)
                flat << QString("  n%1.md  \u2014  ").arg(i);
            QTest::newRow("15 files, threshold unset: flat") << numbered(15) << std::optional<int>{} << flat;
        }
        // With the threshold unset, sixteen files switch to one row per folder, each with its
        // count.
        QTest::newRow("16 files, threshold unset: by folder")
            << numbered(10, "A") + numbered(6, "B") << std::optional<int>{} << QStringList{"Today (16)", "  A (10)", "  B (6)"};
        // A zero threshold is treated as 1: grouping starts once the count exceeds it, so two
        // files group while one file (the next row but one) stays flat.
        QTest::newRow("threshold 0 acts as 1: two files grouped")
            << numbered(2, "A") << std::optional<int>(0) << QStringList{"Today (2)", "  A (2)"};
        // Guards against a folder name being run through string argument substitution.
        QTest::newRow("a folder's name holding %1 stays as it is")
            << numbered(2, "Take %1") << std::optional<int>(1) << QStringList{"Today (2)", "  Take %1 (2)"};
        QTest::newRow("threshold 0 acts as 1: one file flat")
            << numbered(1, "A") << std::optional<int>(0) << QStringList{"Today (1)", "  n1.md  \u2014  A"};
        // A right-to-left name is set apart, so its row keeps the menu's direction: the count after
        // the name, the row starting where the others do.
        const QString meetings = QStringLiteral("\u05e4\u05d2\u05d9\u05e9\u05d5\u05ea");
        // The name is wrapped in the Unicode isolate marks U+2068 and U+2069, so the count stays
        // after it and the row does not flip to right-to-left as a whole.
        QTest::newRow("a right-to-left folder")
            << numbered(2, meetings) << std::optional<int>(1) << QStringList{"Today (2)", "  \u2068" + meetings + "\u2069 (2)"};
        QTest::newRow("a right-to-left file") << QList<FileEntry>{file("A/" + meetings + ".md", at(3, 4))} << std::optional<int>{}
                                              << QStringList{"Today (1)", "  \u2068" + meetings + ".md\u2069  \u2014  A"};
        // Groups sort by file count descending, then by name; "(root)" holds the top-level file
        // and sorts before "Notes" because '(' orders before capital letters.
        QTest::newRow("more files first, then by name; (root) before capitals")
            << QList<FileEntry>{file("Notes/x.md", at(3, 4, 9)), file("top.md", at(3, 4, 8)), file("Projects/a.md", at(3, 4, 7)),
                   file("Projects/b.md", at(3, 4, 6))}
            << std::optional<int>(1) << QStringList{"Today (4)", "  Projects (2)", "  (root) (1)", "  Notes (1)"};
    }
    void today()
    {
        QFETCH(QList<FileEntry>, files);
        QFETCH(std::optional<int>, threshold);
        QFETCH(QStringList, menu);
        VaultMenu::Inputs in = inputs();
        in.lists.today = files;
        in.settings.todayGroupThreshold = threshold;
        const QStringList rows = tree({VaultMenu::today(in, {})}, 2);
        QCOMPARE(rows, menu);
        // Checks the whole row's direction, which the isolate marks keep left-to-right even when a
        // name is written right to left.
        for (const QString& row : rows)
            QVERIFY2(!row.isRightToLeft(), qPrintable(row));
    }

    void folderGroupKeepsInputOrder()
    {
        // The nested file joins the same single group; b.md, older but given first, stays first,
        // so grouping does not reorder by time.
        const auto groups = DayMenus::groupByFolder({file("P/b.md", at(3, 4, 9)), file("P/sub/a.md", at(3, 4, 10))});
        QCOMPARE(groups.size(), 1);
        QCOMPARE(groups[0].files[0].filename(), QString("b.md"));
    }

    void recent_data()
    {
        QTest::addColumn<QList<FileEntry>>("files");
        QTest::addColumn<TimeBasis>("basis");
        QTest::addColumn<QStringList>("menu");

        // The window opens at midnight seven days before kNow's day: a file one minute past that
        // midnight is in, while one a minute before it is out.
        QTest::newRow("seven days back from midnight")
            << QList<FileEntry>{file("in.md", at(2, 25, 0, 1)), file("out.md", at(2, 24, 23, 59))} << TimeBasis::Modification
            << QStringList{"Recent (7 days)", "  Feb 25 (1)", "    in.md  \u2014  "};
        // An empty result means no Recent submenu at all, not an empty one.
        QTest::newRow("nothing inside the window: no submenu")
            << QList<FileEntry>{file("out.md", at(2, 24, 23, 59))} << TimeBasis::Modification << QStringList{};
        // Either takes the later of the two dates: a.md files under yesterday 9:00 by
        // modification, and b.md under yesterday 18:00 by creation, so b.md comes first.
        QTest::newRow("either: the later date, newest first inside a day")
            << QList<FileEntry>{file("a.md", at(3, 3, 9), at(3, 1, 9)), file("b.md", at(2, 28), at(3, 3, 18)),
                   file("c.md", at(3, 2))}
            << TimeBasis::Either
            << QStringList{"Recent (7 days)", "  Yesterday (2)", "    b.md  \u2014  ", "    a.md  \u2014  ", "  Mar 2 (1)",
                   "    c.md  \u2014  "};
        // By creation, a.md files under its creation day, three days back, even though it was
        // modified yesterday.
        QTest::newRow("creation") << QList<FileEntry>{file("a.md", at(3, 3, 9), at(3, 1, 9))} << TimeBasis::Creation
                                  << QStringList{"Recent (7 days)", "  Mar 1 (1)", "    a.md  \u2014  "};
    }
    void recent()
    {
        QFETCH(QList<FileEntry>, files);
        QFETCH(TimeBasis, basis);
        QFETCH(QStringList, menu);
        VaultMenu::Inputs in = inputs();
        in.lists.recent = files;
        in.settings.timeBasis = basis;
        QCOMPARE(tree(VaultMenu::recent(in, {})), menu);
    }

    // Today's and Recent's rows are not made again while their fill keys stay the same: a key must
    // change with everything the rows are made of, and with nothing else.
    void fillKeysFollowWhatTheRowsAreMadeOf_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("todayChanges");
        QTest::addColumn<bool>("recentChanges");
        // Time of day is not part of either key, so a minute passing rebuilds nothing.
        QTest::newRow("the same lists, a minute later") << "minute" << false << false;
        // A new list object holding equal files still changes both keys, so a key follows each
        // listing it is handed, not only the files' contents.
        QTest::newRow("a listing with the same files") << "listing" << true << true;
        // The group threshold shapes only Today; the time basis, the day and the number of recent
        // days shape only Recent.
        QTest::newRow("the group threshold") << "threshold" << true << false;
        QTest::newRow("the time basis") << "basis" << false << true;
        QTest::newRow("the next day") << "day" << false << true;
        QTest::newRow("the recent days") << "days" << false << true;
    }
    void fillKeysFollowWhatTheRowsAreMadeOf()
    {
        QFETCH(QString, change);
        QFETCH(bool, todayChanges);
        QFETCH(bool, recentChanges);
        VaultMenu::Inputs in = inputs();
        const QList<FileEntry> today = numbered(3);
        const QList<FileEntry> recent{file("a.md", at(3, 2))};
        in.lists.today = today;
        in.lists.recent = recent;
        const MenuRow todayBefore = VaultMenu::today(in, {});
        // value(0) yields a default row if recent() returns no submenu; here a.md is inside the
        // window, so there is one.
        const MenuRow recentBefore = VaultMenu::recent(in, {}).value(0);
        if (change == "minute")
            in.now = in.now.addSecs(60);
        if (change == "listing") {
            // Rebuilt from iterators, so the lists are fresh copies with the same entries.
            in.lists.today = QList<FileEntry>(today.begin(), today.end());
            in.lists.recent = QList<FileEntry>(recent.begin(), recent.end());
        }
        if (change == "threshold")
            in.settings.todayGroupThreshold = 2;
        if (change == "basis")
            in.settings.timeBasis = TimeBasis::Creation;
        if (change == "day")
            in.now = in.now.addDays(1);
        if (change == "days")
            in.settings.recentDays = 8;
        const MenuRow todayAfter = VaultMenu::today(in, {});
        const MenuRow recentAfter = VaultMenu::recent(in, {}).value(0);
        // Keys must be non-empty, or the inequality checks below could not show that anything
        // changed.
        QVERIFY(!todayBefore.fillKey.isEmpty() && !recentBefore.fillKey.isEmpty());
        QCOMPARE(todayAfter.fillKey != todayBefore.fillKey, todayChanges);
        QCOMPARE(recentAfter.fillKey != recentBefore.fillKey, recentChanges);
    }

    void inboxDays_data()
    {
        QTest::addColumn<std::optional<int>>("dayLimit");
        QTest::addColumn<QStringList>("menu");    // the submenu and its days
        QTest::addColumn<QStringList>("months");  // inside "Older"

        // Eleven days (today and ten back) plus one day in the previous month give 24 files. Ten
        // day rows take 20, and Older takes 4: the day ten back and the previous month's day, each
        // under its month.
        QTest::newRow("limit unset: ten days, then Older by month")
            << std::optional<int>{}
            << QStringList{"Inbox (24)", "  Today (2)", "  Yesterday (2)", "  Mar 2 (2)", "  Mar 1 (2)", "  Feb 28 (2)",
                   "  Feb 27 (2)", "  Feb 26 (2)", "  Feb 25 (2)", "  Feb 24 (2)", "  Feb 23 (2)", "  Older (4)"}
            << QStringList{"February 2026 (2)", "  Feb 22 (2)", "January 2026 (2)", "  Jan 15 (2)"};
        // A zero limit acts as 1: only Today stays outside Older, which holds the other 22 files
        // by month, newest month first.
        QTest::newRow("limit 0 acts as 1") << std::optional<int>(0) << QStringList{"Inbox (24)", "  Today (2)", "  Older (22)"}
                                           << QStringList{"March 2026 (6)", "  Yesterday (2)", "  Mar 2 (2)", "  Mar 1 (2)",
                                                  "February 2026 (14)", "  Feb 28 (2)", "  Feb 27 (2)", "  Feb 26 (2)",
                                                  "  Feb 25 (2)", "  Feb 24 (2)", "  Feb 23 (2)", "  Feb 22 (2)",
                                                  "January 2026 (2)", "  Jan 15 (2)"};
    }
    void inboxDays()
    {
        QFETCH(std::optional<int>, dayLimit);
        QFETCH(QStringList, menu);
        QFETCH(QStringList, months);
        QList<QDate> days;
        // Day 0 through day 10 back, newest first, then a day in the previous month.
        for (int back = 0; back <= 10; ++back)
            days << kNow.date().addDays(-back);
        days << QDate(2026, 1, 15);
        VaultMenu::Inputs in = inputs();
        in.lists.inbox = twoADay(days, "_inbox");
        in.settings.menuDayLimit = dayLimit;
        const MenuRows rows = VaultMenu::specialFolder("Inbox", in.lists.inbox, std::nullopt, in, {});
        QCOMPARE(tree(rows, 2), menu);
        // Older is the submenu's last child; its children are the month rows with their days.
        QCOMPARE(tree(rows.first().children.last().children, 2), months);
        // An older day keeps its files, newest first.
        const auto day = findRow(rows, "Jan 15 (2)");
        QVERIFY(day);
        // content() yields the day's file rows, newest first; the "_inbox" parent folder shows
        // after the dash.
        QCOMPARE(tree(day->content()), (QStringList{"0115-2.md  \u2014  _inbox", "0115-1.md  \u2014  _inbox"}));
    }

    // A day's captures share a name's start and the "_inbox" folder: each row shows its time, so
    // sixteen of them on one day read apart.
    void rowsOfOneDayShowTheirTime()
    {
        QList<FileEntry> files;
        for (int i = 16; i >= 1; --i)
            files << file(
                QStringLiteral("_inbox/261210-%1.md").arg(9 * 10000 + i * 100), QDateTime(QDate(2026, 3, 3), QTime(9, i)));
        VaultMenu::Inputs in = inputs();
        const MenuRows rows = VaultMenu::specialFolder("Inbox", files, std::nullopt, in, {});
        const auto day = findRow(rows, "Yesterday (16)");
        QVERIFY(day);
        const MenuRows content = day->content();
        QCOMPARE(content.size(), 16);
        // The first row is the 9:16 file, showing its time as zero-padded hours and minutes.
        QCOMPARE(content.first().text, QStringLiteral("261210-91600.md  \u2014  _inbox"));
        QCOMPARE(content.first().trailing, QStringLiteral("09:16"));
        QCOMPARE(content.last().trailing, QStringLiteral("09:01"));
    }

    // The same file name in several delivery folders: each mail row says which folder's it is; a
    // name found once reads "Mail " and the name alone.
    void mailRowsOfOneNameNameTheirFolder()
    {
        QList<FileEntry> files;
        for (int i = 1; i <= 5; ++i)
            files << file(QStringLiteral("_outbox/26011%1-send/file-0.pdf").arg(i), at(3, 4));
        files << file("_outbox/260101-once/only.pdf", at(3, 4));
        const MenuRows rows = OutboxMenu::rows(files, {}, kNow, {});
        QStringList mails;
        for (const MenuRow& row : rows.first().children)
            if (row.text.startsWith("Mail "))
                mails << row.text + (row.trailing.isEmpty() ? QString() : " | " + row.trailing);
        QCOMPARE(
            mails, (QStringList{"Mail file-0.pdf | 260111-send", "Mail file-0.pdf | 260112-send", "Mail file-0.pdf | 260113-send",
                       "Mail file-0.pdf | 260114-send", "Mail file-0.pdf | 260115-send", "Mail only.pdf"}));
    }

    void specialFoldersAreShownOnlyWithFiles()
    {
        VaultMenu::Inputs in = inputs();
        in.lists.handoff = numbered(15, ".handoff");
        // Only Handoff has files, so Inbox, Recent and Outbox are left out, while Today shows with
        // 0; the separator and the search row always close the submenu.
        QCOMPARE(tree({VaultMenu::submenu(in, {})}, 2),
            (QStringList{"Vault", "  Today (0)", "  Handoff (15)", "  ---", "  Search Vault\u2026"}));
        // Fifteen handoff files stay flat, matching Today's default limit.
        QCOMPARE(findRow({VaultMenu::submenu(in, {})}, "Handoff (15)")->children.size(), 15);  // flat up to 15
    }

    // A listing cut short misses files: while it is what the menu shows, the submenu says so above
    // the counts it makes short, and says nothing once a whole listing is in.
    void aPartialListingIsSaidAboveItsCounts()
    {
        VaultMenu::Inputs in = inputs();
        in.lists.today = numbered(2, "A");
        // A listing marked not whole puts partialLine() first, above every count.
        in.lists.whole = false;
        QCOMPARE(tree({VaultMenu::submenu(in, {})}, 2),
            (QStringList{"Vault", "  " + VaultMenu::partialLine(), "  Today (2)", "  ---", "  Search Vault\u2026"}));
        in.lists.whole = true;
        QCOMPARE(tree({VaultMenu::submenu(in, {})}, 2), (QStringList{"Vault", "  Today (2)", "  ---", "  Search Vault\u2026"}));
    }

    void outbox_data()
    {
        QTest::addColumn<QList<FileEntry>>("files");
        QTest::addColumn<std::optional<int>>("threshold");
        QTest::addColumn<QStringList>("menu");

        // No outbox files means no submenu.
        QTest::newRow("empty: no submenu") << QList<FileEntry>{} << std::optional<int>{} << QStringList{};
        // The title counts delivery folders, not files: one here. Each file is followed by its
        // mail row, input order is kept, and a loose file shows "_outbox" as its folder.
        QTest::newRow("flat: a file row and a mail row each, in the given order")
            << QList<FileEntry>{file("_outbox/260110-b/x.md", at(3, 4)), file("_outbox/loose.md", at(3, 3))}
            << std::optional<int>{}
            << QStringList{
                   "Outbox (1)", "  x.md  \u2014  260110-b", "  Mail x.md", "  loose.md  \u2014  _outbox", "  Mail loose.md"};
        // Loose files come first, then dates newest first, and within a date the folders by name
        // descending; deep/x.md counts toward 260110-b. Three delivery folders give "Outbox (3)".
        QTest::newRow("grouped: loose first, then days newest first, folders by name descending")
            << QList<FileEntry>{file("_outbox/251231-x/z.md", at(3, 4)), file("_outbox/260110-a/y.md", at(3, 4)),
                   file("_outbox/loose.md", at(3, 4)), file("_outbox/260110-b/deep/x.md", at(3, 4))}
            << std::optional<int>(-5)
            << QStringList{"Outbox (3)", "  (loose) (1)", "    loose.md  \u2014  _outbox", "    Mail loose.md", "  Jan 10 (2)",
                   "    260110-b (1)", "    260110-a (1)", "  Dec 31 (1)", "    251231-x (1)"};
        // Loose files alone leave the folder count at 0.
        QTest::newRow("only loose files: no delivery folders")
            << QList<FileEntry>{file("_outbox/a.md", at(3, 4)), file("_outbox/b.md", at(3, 4))} << std::optional<int>(1)
            << QStringList{"Outbox (0)", "  (loose) (2)", "    a.md  \u2014  _outbox", "    Mail a.md",
                   "    b.md  \u2014  _outbox", "    Mail b.md"};
        // "report" has no date in its name, so it takes its newest file's day (yesterday);
        // "261301-bad" has month 13, so it is dated by c.md, modified today.
        QTest::newRow("a name without a valid date is dated by its newest file")
            << QList<FileEntry>{file("_outbox/report/a.md", at(2, 1)), file("_outbox/report/b.md", at(3, 3)),
                   file("_outbox/261301-bad/c.md", at(3, 4))}
            << std::optional<int>(1)
            << QStringList{"Outbox (2)", "  Today (1)", "    261301-bad (1)", "  Yesterday (1)", "    report (2)"};
    }
    void outbox()
    {
        QFETCH(QList<FileEntry>, files);
        QFETCH(std::optional<int>, threshold);
        QFETCH(QStringList, menu);
        AppSettings settings;
        settings.outboxGroupThreshold = threshold;
        // Depth 3 shows the submenu, its groups and their first-level rows.
        QCOMPARE(tree(OutboxMenu::rows(files, settings, kNow, {}), 3), menu);
    }

    void outboxFlatUpToFifteen()
    {
        QList<FileEntry> files = numbered(15, "_outbox");
        // Fifteen loose files stay flat at two rows each, giving 30; the sixteenth collapses them
        // into one "(loose)" group.
        QCOMPARE(OutboxMenu::rows(files, {}, kNow, {}).first().children.size(), 30);
        files << file("_outbox/n16.md", at(3, 4));
        QCOMPARE(tree(OutboxMenu::rows(files, {}, kNow, {}), 2), (QStringList{"Outbox (0)", "  (loose) (16)"}));
    }

    void deliveryFolder_data()
    {
        QTest::addColumn<Fields>("manifest");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("menu");

        QTest::newRow("manifest with status, summary without Kanal, hidden files left out")
            << Fields{{"Status", "sent"}, {"Kontakt", "Anna"}, {"\u00c4mne", "Report"}}
            << QStringList{"b.md", "_manifest.md", "README.md", "sub/a.pdf"}
            << QStringList{"260115-report (2) \u00b7 sent", "  Anna \u00b7 Report", "  Open folder", "  Open manifest",
                   "  Mail all files (2)\u2026", "  ---", "  a.pdf", "  b.md"};
        // Without manifest fields or visible files, only "Open folder" and the separator remain:
        // no summary, no manifest row and no mail-all row.
        QTest::newRow("no manifest, nothing visible")
            << Fields{} << QStringList{"_notes.md", "README.md"} << QStringList{"260115-report (0)", "  Open folder", "  ---"};
        // Files with equal names are both listed, in the order given.
        QTest::newRow("two files of one name in different subfolders keep their order")
            << Fields{{"Kanal", "mail"}} << QStringList{"x/a.md", "y/a.md"}
            << QStringList{"260115-report (2)", "  mail", "  Open folder", "  Open manifest", "  Mail all files (2)\u2026",
                   "  ---", "  a.md", "  a.md"};
    }
    void deliveryFolder()
    {
        QFETCH(Fields, manifest);
        QFETCH(QStringList, files);
        QFETCH(QStringList, menu);
        // The vault path "~/vault" is expanded against this temporary home, so the folder asked
        // for is the home path plus /vault/_outbox and the group name.
        test::TempHome home;
        DayMenus::FolderGroup group{"260115-report", {}};
        for (const QString& name : files)
            group.files << file("_outbox/260115-report/" + name, at(1, 15));
        AppSettings settings;
        settings.vaultPath = "~/vault";
        QStringList asked;
        OutboxMenu::Actions actions;
        actions.manifestFields = [&](const QString& folder) {
            asked << folder;
            return manifest;
        };
        QCOMPARE(tree({OutboxMenu::deliveryMenu(group, settings, actions)}), menu);
        // The manifest is read once, for this folder only.
        QCOMPARE(asked, QStringList{home.path() + "/vault/_outbox/260115-report"});
    }

    void deliveryFolderActions()
    {
        test::TempHome home;
        const QString folder = home.path() + "/vault/_outbox/260115-report";
        DayMenus::FolderGroup group{
            "260115-report", {file("_outbox/260115-report/b.md", at(1, 15)), file("_outbox/260115-report/a.pdf", at(1, 15))}};
        AppSettings settings;
        settings.vaultPath = "~/vault";
        QList<QUrl> opened;
        QList<QPair<QStringList, std::optional<QString>>> mailed;
        OutboxMenu::Actions actions;
        actions.open = [&](const QUrl& url) { opened << url; };
        actions.mail = [&](const QStringList& paths, const std::optional<QString>& subject) { mailed.append({paths, subject}); };
        actions.manifestFields = [](const QString&) { return QMap<QString, QString>{{"\u00c4mne", "Quarterly"}}; };

        const MenuRows rows{OutboxMenu::deliveryMenu(group, settings, actions)};
        findRow(rows, "Open folder")->action();
        findRow(rows, "Open manifest")->action();
        findRow(rows, "Mail all files (2)\u2026")->action();
        findRow(rows, "a.pdf")->action();
        // Folder and manifest open from the expanded vault path; a file row opens its entry's own
        // full path.
        QCOMPARE(opened, (QList<QUrl>{QUrl::fromLocalFile(folder), QUrl::fromLocalFile(folder + "/_manifest.md"),
                             QUrl::fromLocalFile("/vault/_outbox/260115-report/a.pdf")}));
        QCOMPARE(mailed.size(), 1);
        // "Mail all" sends the files in name order, a.pdf before b.md, whatever order the group
        // gave, with the Ämne value as subject.
        QCOMPARE(mailed[0].first, (QStringList{"/vault/_outbox/260115-report/a.pdf", "/vault/_outbox/260115-report/b.md"}));
        QCOMPARE(mailed[0].second, std::optional<QString>("Quarterly"));

        // A single file's mail row sets no subject.
        const MenuRows single = OutboxMenu::outboxRows(file("_outbox/x.md", at(3, 4)), actions);
        // outboxRows gives a file row, then its mail row at index 1.
        single[1].action();
        QCOMPARE(mailed[1].first, QStringList{"/vault/_outbox/x.md"});
        QCOMPARE(mailed[1].second, std::nullopt);
    }

    void folderNameDate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QDate>("date");
        // A name's first six characters are read as two-digit year, month and day; anything after
        // them is ignored.
        QTest::newRow("dated") << "260110-b" << QDate(2026, 1, 10);
        QTest::newRow("just the date") << "251231" << QDate(2025, 12, 31);
        // An impossible month, an impossible day, fewer than six characters or non-digits all give
        // no date.
        QTest::newRow("13th month") << "261301-x" << QDate();
        QTest::newRow("30 February") << "260230" << QDate();
        QTest::newRow("shorter than six") << "2601" << QDate();
        QTest::newRow("not digits") << "report" << QDate();
    }
    void folderNameDate()
    {
        QFETCH(QString, name);
        QFETCH(QDate, date);
        // Maps no date to an invalid QDate, so one column can express both outcomes.
        QCOMPARE(OutboxMenu::folderNameDate(name).value_or(QDate()), date);
    }
};

QTEST_MAIN(VaultMenuTest)
#include "tst_vault_menu.moc"
