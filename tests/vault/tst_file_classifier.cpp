// The labels of a listed file: the day at the start of its name, the domain of its folder path
// and the meeting type in its name; and the effective dates the lists are sorted by.

#include "vault/FileClassifier.h"
#include "vault/FileDates.h"

#include <QTest>

using namespace harkwell;

namespace {

QString orNone(const std::optional<QString>& value) { return value.value_or(QStringLiteral("<none>")); }

}  // namespace

class FileClassifierTest : public QObject {
    Q_OBJECT
private slots:
    void classifies_data();
    void classifies();
    void datesAreTheStartOfTheLocalDay();
    void effectiveDateFollowsTheTimeBasis_data();
    void effectiveDateFollowsTheTimeBasis();
    void newestFirstKeepsTheOrderOfEqualDates();
};

void FileClassifierTest::classifies_data()
{
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("relativePath");
    // A null QDate in a row means the classifier must find no date at all.
    QTest::addColumn<QDate>("date");  // null: no date
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("type");

    const QDate jan15(2026, 1, 15);
    const QString none = QStringLiteral("<none>");
    // Only a date right at the start of the name and followed by a hyphen counts, in the six-digit
    // or ISO form. The rows down to "undated in a meeting folder" show that a missing hyphen, a
    // blank, eight digits, a leading character, month 13 or 30 February all give no date, and that
    // an undated file gets no domain even under meetings/board.
    QTest::newRow("six digits") << "260115-notes.md"
                                << "notes/260115-notes.md" << jan15 << none << none;
    QTest::newRow("iso date") << "2026-01-15-notes.md"
                              << "2026-01-15-notes.md" << jan15 << none << none;
    QTest::newRow("no hyphen after the digits") << "260115.md"
                                                << "meetings/board/260115.md" << QDate() << none << none;
    QTest::newRow("blank after the digits") << "260115 notes.md"
                                            << "meetings/board/x.md" << QDate() << none << none;
    QTest::newRow("eight digits") << "20260115-notes.md"
                                  << "meetings/board/x.md" << QDate() << none << none;
    QTest::newRow("date not at the start") << "x260115-notes.md"
                                           << "meetings/board/x.md" << QDate() << none << none;
    QTest::newRow("month 13") << "261315-x.md"
                              << "x.md" << QDate() << none << none;
    QTest::newRow("iso, no such day") << "2026-02-30-x.md"
                                      << "x.md" << QDate() << none << none;
    QTest::newRow("undated in a meeting folder") << "notes.md"
                                                 << "meetings/board/notes.md" << QDate() << none << none;

    // The domain comes from the relative path, matched without regard to case and as a substring:
    // "boardroom" yields board and "old_projects" yields project. A more specific folder wins over
    // the meetings catch-all: unsorted beats meetings-other, while archive falls through to it.
    QTest::newRow("folder case ignored") << "260115-a.md"
                                         << "Meetings/Board/260115-a.md" << jan15 << "board" << none;
    QTest::newRow("substring of a folder") << "260115-a.md"
                                           << "meetings/boardroom/260115-a.md" << jan15 << "board" << none;
    QTest::newRow("other meetings") << "260115-a.md"
                                    << "meetings/archive/260115-a.md" << jan15 << "meetings-other" << none;
    QTest::newRow("projects inside a name") << "260115-a.md"
                                            << "old_projects/260115-a.md" << jan15 << "project" << none;
    QTest::newRow("contacts") << "260115-a.md"
                              << "_contacts/anna/260115-a.md" << jan15 << "contact" << none;
    // The relative path here has no file component, yet "Board" still matches, so the last path
    // segment is part of what is searched.
    QTest::newRow("across the last slash") << "260115-a.md"
                                           << "Meetings/Board" << jan15 << "board" << none;
    QTest::newRow("top level") << "260115-a.md"
                               << "260115-a.md" << jan15 << none << none;
    QTest::newRow("specific before catch-all") << "260115-a.md"
                                               << "meetings/unsorted/260115-a.md" << jan15 << "unsorted" << none;

    // The type comes from the filename, without regard to case and as a substring, which is why
    // "keyboard" yields board. When one name holds words of two types, the expected board shows
    // which entry the classifier's fixed order picks first.
    QTest::newRow("part A in any case") << "260115-Monthly-Part-A.md"
                                        << "x.md" << jan15 << none << "monthly-financial";
    QTest::newRow("part b") << "260115-monthly-part-b.md"
                            << "x.md" << jan15 << none << "monthly-strategic";
    QTest::newRow("part c") << "260115-monthly-part-c.md"
                            << "x.md" << jan15 << none << "monthly";
    QTest::newRow("keyboard holds board") << "260115-keyboard.md"
                                          << "x.md" << jan15 << none << "board";
    QTest::newRow("earliest row wins") << "260115-samtal-board.md"
                                       << "x.md" << jan15 << none << "board";
    QTest::newRow("weekly management") << "260115-weekly-management.md"
                                       << "x.md" << jan15 << none << "management-weekly";
    // Two spellings of the same word: precomposed ö and o followed by a combining diaeresis. Both
    // must reach preparation.
    QTest::newRow("composed ö") << QString::fromUtf8("260115-förberedelse.md") << "x.md" << jan15 << none << "preparation";
    QTest::newRow("decomposed ö") << QString::fromUtf8("260115-fo\xcc\x88rberedelse.md") << "x.md" << jan15 << none
                                  << "preparation";
    QTest::newRow("standup") << "2026-01-15-daily-standup.md"
                             << "x.md" << jan15 << none << "standup";
}

void FileClassifierTest::classifies()
{
    QFETCH(QString, filename);
    QFETCH(QString, relativePath);
    QFETCH(QDate, date);
    QFETCH(QString, domain);
    QFETCH(QString, type);

    const auto result = FileClassifier::classify(filename, relativePath);
    // Comparing presence with validity fails both when a date is found that should not be and when
    // an expected one is missing.
    QCOMPARE(result.filenameDate.has_value(), date.isValid());
    if (date.isValid())
        QCOMPARE(*result.filenameDate, date.startOfDay());  // the day at 00:00 local time
    QCOMPARE(orNone(result.domain), domain);
    QCOMPARE(orNone(result.fileType), type);
}

void FileClassifierTest::datesAreTheStartOfTheLocalDay()
{
    // The six-digit and ISO forms must produce the identical QDateTime: midnight local time on
    // that day.
    const auto date = FileClassifier::parseFilenameDate(QStringLiteral("260115-notes.md"));
    QVERIFY(date);
    QCOMPARE(*date, QDateTime(QDate(2026, 1, 15), QTime(0, 0), Qt::LocalTime));
    QCOMPARE(FileClassifier::parseFilenameDate(QStringLiteral("2026-01-15-notes.md")), date);
}

void FileClassifierTest::effectiveDateFollowsTheTimeBasis_data()
{
    QTest::addColumn<int>("basis");
    QTest::addColumn<int>("createdDaysAgo");
    QTest::addColumn<int>("modifiedDaysAgo");
    QTest::addColumn<bool>("today");

    // Each stamp is set the given number of days before noon on 4 March, less a minute, so 0 means
    // 11:59 today and 1 means 11:59 yesterday. Either takes the later of the two stamps, so in the
    // fourth row the file created today counts as today even though it was modified two days ago.
    QTest::newRow("modification: modified today") << int(TimeBasis::Modification) << 1 << 0 << true;
    QTest::newRow("creation: created yesterday") << int(TimeBasis::Creation) << 1 << 0 << false;
    QTest::newRow("either: the later one") << int(TimeBasis::Either) << 1 << 0 << true;
    QTest::newRow("either: created later than modified") << int(TimeBasis::Either) << 0 << 2 << true;
    QTest::newRow("modification: modified yesterday") << int(TimeBasis::Modification) << 0 << 1 << false;
}

void FileClassifierTest::effectiveDateFollowsTheTimeBasis()
{
    QFETCH(int, basis);
    QFETCH(int, createdDaysAgo);
    QFETCH(int, modifiedDaysAgo);
    QFETCH(bool, today);

    const QDateTime now(QDate(2026, 3, 4), QTime(12, 0), Qt::LocalTime);
    FileEntry entry;
    // The extra minute keeps a "today" stamp strictly before now rather than equal to it.
    entry.creationDate = now.addDays(-createdDaysAgo).addSecs(-60);
    entry.modificationDate = now.addDays(-modifiedDaysAgo).addSecs(-60);
    const auto split = FileDates::splitByToday({entry}, TimeBasis(basis), now);
    QCOMPARE(split.today.size(), today ? 1 : 0);
    QCOMPARE(split.others.size(), today ? 0 : 1);
}

void FileClassifierTest::newestFirstKeepsTheOrderOfEqualDates()
{
    const QDateTime noon(QDate(2026, 3, 4), QTime(12, 0), Qt::UTC);
    QList<FileEntry> entries;
    // a and c share noon, b and e share noon plus a minute, and d is a minute before. The expected
    // b, e, a, c, d shows that ties keep their input order, so the sort has to be stable.
    for (const auto& [name, offset] : {std::pair{"a", 0}, {"b", 60}, {"c", 0}, {"d", -60}, {"e", 60}}) {
        FileEntry entry;
        entry.setFilename(QString::fromLatin1(name));
        entry.modificationDate = noon.addSecs(offset);
        entries.append(entry);
    }
    FileDates::sortNewestFirst(entries, TimeBasis::Modification);
    QStringList order;
    for (const FileEntry& entry : entries)
        order.append(entry.filename());
    QCOMPARE(order, (QStringList{"b", "e", "a", "c", "d"}));
}

// Runs the slots under a QCoreApplication with no GUI; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(FileClassifierTest)
#include "tst_file_classifier.moc"
