// The search panel's model: what a query, a scope, the hidden-file rules and the extension chips
// keep and in which order; the deep search; the selection; folder mode; and removal after a delete.

#include "SearchFixture.h"
#include "VaultFixture.h"

#include "platform/childprocess/SpawnProcessRunner.h"
#include "vault/SearchIndex.h"

#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <numeric>

using namespace harkwell;
using namespace harkwell::test;

// Checks SearchIndex and its SearchMatcher through fixed file lists. Each test fills the
// SearchHome listers, builds a scanner from them, and constructs a SearchIndex over that scanner,
// the settings, program copies, the process runner and a deep-listing callback that returns the
// full file list. It then drives the index through its setters, its moves and folder mode, and
// reads back the results, the selection and the counts. The matcher tests compare SearchMatcher
// with a plain scan over thousands of seeded files. The two metatype declarations let QFETCH carry
// a scope and an optional source as data columns.
Q_DECLARE_METATYPE(SearchIndex::Scope)
Q_DECLARE_METATYPE(std::optional<FileEntry::Source>)

namespace {

// The machine's own, where a test works with real files, processes or time.
SpawnProcessRunner childProcesses;

using Source = FileEntry::Source;

// The recent lists: five vault files (one a system file), one each in the inbox, outbox and
// handoff, and an inbox entry with the path of a vault file: the scanner's own inbox entry stands
// for that path.
void setRecentLists(SearchHome& home)
{
    const QString v = home.vault();
    // The four lists go in the order vault, outbox, inbox, handoff, as each entry's source shows.
    // The budget entry's last two arguments are the domain and type that the query "EKONOMI möte"
    // matches.
    home.listers->set(
        {
            entry(v, "Foo/bar-notes.md", at(4, 8)),
            entry(v, "Projects/plan.pdf", at(3, 10)),
            entry(v, "Projects/config.JSON", at(2)),
            entry(v, "Finance/budget.xlsx", at(1, 11), Source::Vault, "ekonomi", "möte"),
            entry(v, "Work/report.docx", at(1, 8)),
        },
        {entry(v, "_outbox/client/letter.pdf", at(1, 7), Source::Outbox)},
        {entry(v, "_inbox/260303-101500.md", at(3, 11), Source::Inbox), entry(v, "Foo/bar-notes.md", at(4, 8), Source::Inbox)},
        {entry(v, ".handoff/brief.txt", at(1, 6), Source::Handoff)});
}

}  // namespace

// Each slot is a QtTest case, and a slot ending in _data fills the rows that its namesake reads
// with QFETCH.
class SearchIndexTest : public QObject {
    Q_OBJECT

private slots:
    void searchKeepsAndOrders_data();
    void searchKeepsAndOrders();
    void resultsAreCappedAfterSorting();
    void typedLetterByLetterFindsWhatAWholeQueryFinds();
    void matcherFindsWhatAPlainScanFinds_data();
    void matcherFindsWhatAPlainScanFinds();
    void orderFollowsTimeBasis();
    void followsTheScanner();
    void deepSearchLoadsEveryFileOnce();
    void deepSearchKeepsTheRecentResultsWhileLoading();
    void hiddenFilesFollowThePatternsAndExtensions_data();
    void hiddenFilesFollowThePatternsAndExtensions();
    void selectionStaysInsideTheList();
    void resetKeepsFolderModeAndTheHiddenSwitch();
    void folderModeListsTheSelectedFilesFolder();
    void aRefreshInFolderModeKeepsTheFoldersSelection();
    void folderModeOfAFolderThatCannotBeListed();
    void folderModeOutsideTheVaultGivesBareNames();
    void removalKeepsTheSelectionInsideTheList();
    void extensionRule_data();
    void extensionRule();
};

void SearchIndexTest::searchKeepsAndOrders_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<SearchIndex::Scope>("scope");
    QTest::addColumn<bool>("hideSystemFiles");
    QTest::addColumn<QStringList>("filters");
    QTest::addColumn<QStringList>("expected");

    // Seven of the nine listed entries appear. config.JSON is the hidden system file, and
    // Foo/bar-notes.md shows once even though the vault and the inbox both list it. The order
    // follows the at() stamps from largest to smallest: (4,8), (3,11), (3,10), then the day-1
    // entries by hour.
    const QStringList everythingShown{
        "bar-notes.md", "260303-101500.md", "plan.pdf", "budget.xlsx", "report.docx", "letter.pdf", "brief.txt"};
    QTest::newRow("empty query: every file newest first, system files hidden")
        << "" << SearchIndex::Scope::All << true << QStringList{} << everythingShown;
    // A tab and a no-break space count as blanks, so this query keeps everything, just as the
    // empty query does.
    QTest::newRow("a blank query is an empty one")
        << " \t \u00a0" << SearchIndex::Scope::All << true << QStringList{} << everythingShown;
    // "Foo" is found in the folder and "bar" in the file name, and the runs of spaces split
    // nothing extra.
    QTest::newRow("words may match different parts of the path")
        << "  Foo   bar " << SearchIndex::Scope::All << true << QStringList{} << QStringList{"bar-notes.md"};
    QTest::newRow("words match the domain and the type")
        << "EKONOMI möte" << SearchIndex::Scope::All << true << QStringList{} << QStringList{"budget.xlsx"};
    // The query spells o followed by a combining diaeresis, which must fold to the composed ö in
    // the budget file's type "möte".
    QTest::newRow("a decomposed accent matches a composed one")
        << QString::fromUtf8("mo\xcc\x88te") << SearchIndex::Scope::All << true << QStringList{} << QStringList{"budget.xlsx"};
    QTest::newRow("every word must match") << "plan zzz" << SearchIndex::Scope::All << true << QStringList{} << QStringList{};
    // bar-notes.md comes first because its inbox stamp at(4,8) is newer than the scanner entry's
    // at(3,11).
    QTest::newRow("inbox scope: the inbox list, its entry winning over the vault's of the same path")
        << "" << SearchIndex::Scope::Inbox << true << QStringList{} << QStringList{"bar-notes.md", "260303-101500.md"};
    QTest::newRow("outbox scope") << "" << SearchIndex::Scope::Outbox << true << QStringList{} << QStringList{"letter.pdf"};
    QTest::newRow("handoff scope") << "" << SearchIndex::Scope::Handoff << true << QStringList{} << QStringList{"brief.txt"};
    QTest::newRow("one chip") << "" << SearchIndex::Scope::All << true << QStringList{"pdf"}
                              << QStringList{"plan.pdf", "letter.pdf"};
    // Chips are alternatives: report.docx passes through "docx" and both PDFs through "pdf". No
    // file is .doc or .odt.
    QTest::newRow("two chips keep either group")
        << "" << SearchIndex::Scope::All << true << QStringList{"pdf", "doc", "docx", "odt"}
        << QStringList{"plan.pdf", "report.docx", "letter.pdf"};
    // "config" matches only Projects/config.JSON, and the upper-case extension is still treated as
    // a system one.
    QTest::newRow("a system file is hidden, whatever its extension's case")
        << "config" << SearchIndex::Scope::All << true << QStringList{} << QStringList{};
    QTest::newRow("shown when system files are")
        << "config" << SearchIndex::Scope::All << false << QStringList{} << QStringList{"config.JSON"};
}

void SearchIndexTest::searchKeepsAndOrders()
{
    QFETCH(QString, query);
    QFETCH(SearchIndex::Scope, scope);
    QFETCH(bool, hideSystemFiles);
    QFETCH(QStringList, filters);
    QFETCH(QStringList, expected);

    SearchHome home;
    setRecentLists(home);
    auto scanner = home.scanner();
    // The last argument is the deep-search loader. Returning nothing here keeps every result on
    // the recent lists.
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    index.setScope(scope);
    index.setHideSystemFiles(hideSystemFiles);
    index.setActiveExtFilters(QSet<QString>(filters.cbegin(), filters.cend()));
    index.setQuery(query);

    QCOMPARE(names(index.results()), expected);
    // Any new query puts the selection back at the first row, including one that finds nothing.
    QCOMPARE(index.selectedIndex(), 0);
    QCOMPARE(index.indexFileCount(), 8);  // nine listed, one path twice
}

void SearchIndexTest::resultsAreCappedAfterSorting()
{
    SearchHome home;
    QList<FileEntry> many;
    // Listed oldest first, so the cap must come after the sort to keep the newest.
    for (int i = 0; i < 600; ++i)
        many.append(entry(home.vault(), QStringLiteral("n/%1.md").arg(i), at(1).addSecs(i)));
    home.listers->set(many);
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    // search() with no query set gives the whole recent list, newest first, before the cap is
    // applied.
    index.search();

    QCOMPARE(index.results().size(), SearchIndex::kMaxResults);
    QCOMPARE(index.results().first().filename(), QStringLiteral("599.md"));
    // The newest entry is 599.md, so ending at 100.md means the 500 newest files. These checks
    // agree only while kMaxResults is 500.
    QCOMPARE(index.results().last().filename(), QStringLiteral("100.md"));
}

// Every file whose name, path, folder, domain or type holds each word, whether the query was typed
// a letter at a time (each keystroke narrowing the last) or given whole, checked against a plain
// scan of the same files.
void SearchIndexTest::typedLetterByLetterFindsWhatAWholeQueryFinds()
{
    SearchHome home;
    const QString v = home.vault();
    const QStringList words{"möte", "plan", "Budget", "zq", "résumé", "2603", "x-1", "Ärende"};
    QList<FileEntry> files;
    for (int i = 0; i < 240; ++i) {
        const QString folder = words[i % 8] + QStringLiteral("-%1").arg(i % 5);
        // Worked case: i = 1 gives folder "plan-1" and name "zq_x-11.md". i = 0 is top level, with
        // name "möte_plan0.md", domain "Budget" and type "Kvitto". The index i in each name keeps
        // every filename unique, which the set comparison needs.
        const QString name = words[(i * 3) % 8] + QLatin1Char('_') + words[(i * 5 + 1) % 8] + QStringLiteral("%1.md").arg(i);
        const QString relative = i % 7 == 0 ? name : folder + QLatin1Char('/') + name;
        FileEntry made = entry(v, relative, at(1 + i % 28, i % 24), FileEntry::Source::Vault,
            i % 4 == 0 ? std::optional<QString>(words[(i + 2) % 8]) : std::nullopt,
            i % 6 == 0 ? std::optional<QString>(QStringLiteral("Kvitto")) : std::nullopt);
        if (i % 7 == 0)
            made.setParentFolder(QStringLiteral("Valv"));  // a top-level file's folder is the vault's own name
        files.append(made);
    }
    home.listers->set(files);
    auto scanner = home.scanner();
    SearchIndex typed(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    SearchIndex whole(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    // Lower-casing and then NFC normalising makes a decomposed é in a query equal to a composed é
    // in a name.
    const auto fold = [](const QString& text) { return text.toLower().normalized(QString::NormalizationForm_C); };
    // The reference is a set, so it checks only which files are found. The check against the
    // whole-query index covers their order.
    const auto expected = [&](const QString& query) {
        QSet<QString> found;
        for (const FileEntry& file : files) {
            const QStringList fields{file.filename(), file.relativePath(), file.parentFolder(), file.domain().value_or(""),
                file.fileType().value_or("")};
            bool all = true;
            for (const QString& word : fold(query).split(' ', Qt::SkipEmptyParts))
                all = all
                      && std::any_of(fields.cbegin(), fields.cend(), [&](const QString& f) { return fold(f).contains(word); });
            if (all)
                found.insert(file.filename());
        }
        return found;
    };
    const auto asSet = [](const QList<FileEntry>& list) {
        QSet<QString> set;
        for (const FileEntry& file : list)
            set.insert(file.filename());
        return set;
    };
    // These queries cover the hard cases. "budgetz" narrows a match down to nothing, "q zq" has an
    // earlier word inside a later one, "budget-3" matches a folder across its hyphen, and the
    // accents in résumé arrive decomposed.
    for (const QString& query : {QStringLiteral("plan möte"), QStringLiteral("valv zq"), QStringLiteral("kvitto 26"),
             QString::fromUtf8("re\xcc\x81sume\xcc\x81 x-1"), QStringLiteral("ärende budget-3"), QStringLiteral("q zq"),
             QStringLiteral("budgetz")}) {
        // The typed index is reset only once per query, so every keystroke narrows its previous
        // state. The whole index is reset before every prefix, so it always starts fresh.
        typed.reset();
        for (qsizetype length = 1; length <= query.size(); ++length) {
            typed.setQuery(query.left(length));
            whole.reset();
            whole.setQuery(query.left(length));
            QCOMPARE(asSet(typed.results()), expected(query.left(length)));
            QCOMPARE(names(typed.results()), names(whole.results()));
        }
    }
}

// The matcher against a plain scan: the same files in the same order, under any cap and filter,
// at every keystroke of a query typed letter by letter (each narrowing the last, or going on from
// where it stopped) and for the query given whole. More files than one chunk of the masks'
// columns (4,096), dated out of their listed order, so scans cross chunks and words of 64 files.
void SearchIndexTest::matcherFindsWhatAPlainScanFinds_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<std::optional<Source>>("source");
    QTest::addColumn<bool>("hideSystemFiles");
    QTest::addColumn<QStringList>("extensions");
    QTest::addColumn<int>("limit");

    // A default optional means no source filter, so every source passes.
    const std::optional<Source> any;
    QTest::newRow("two words, under the cap") << "plan möte" << any << true << QStringList{} << 500;
    // Words as common as "a" and "1" reach the cap of 37 long before the scan ends, which tests
    // the early stop.
    QTest::newRow("common letters, a small cap") << "a e 1" << any << true << QStringList{} << 37;
    QTest::newRow("rare words, scanned to the end") << "2603 x-1 idé q" << any << true << QStringList{} << 500;
    QTest::newRow("decomposed accents, the folder's name")
        << QString::fromUtf8("re\xcc\x81sume\xcc\x81 valv") << any << true << QStringList{} << 500;
    // Showing system files lets the .JSON files in, so hidden-file handling does not shrink this
    // case.
    QTest::newRow("an earlier word inside a later one") << "q zq budget-3" << any << false << QStringList{} << 500;
    QTest::newRow("domain and type, one extension") << "kvitto ärende" << any << true << QStringList{"md"} << 25;
    QTest::newRow("one source") << "e 2" << std::optional(Source::Inbox) << true << QStringList{} << 100;
    QTest::newRow("system files shown") << "json 1" << any << false << QStringList{} << 200;
    QTest::newRow("nothing matches") << "plan zzq" << any << true << QStringList{} << 500;
}

void SearchIndexTest::matcherFindsWhatAPlainScanFinds()
{
    QFETCH(QString, query);
    QFETCH(std::optional<Source>, source);
    QFETCH(bool, hideSystemFiles);
    QFETCH(QStringList, extensions);
    QFETCH(int, limit);

    const QStringList words{"möte", "plan", "Budget", "zq", "résumé", "2603", "x-1", "Ärende", "q", "kvartal", "idé"};
    const QStringList types{"md", "pdf", "docx", "JSON", "md", "yaml", "txt"};
    const QList<Source> sources{Source::Vault, Source::Vault, Source::Inbox, Source::Vault, Source::Outbox, Source::Handoff};
    // A fixed seed gives the same names, sources, domains and types on every run, so a failure can
    // be repeated.
    QRandomGenerator random(53);  // the same files every run
    const auto pick = [&](const auto& from) { return from[random.bounded(int(from.size()))]; };
    constexpr int kFiles = 4500;
    QList<FileEntry> files;
    for (int i = 0; i < kFiles; ++i) {
        // About one file in eleven sits at the top level, with "Valv" as its folder, so the "valv"
        // word can match.
        const bool top = random.bounded(11) == 0;
        const QString folder = pick(words) + QStringLiteral("-%1").arg(random.bounded(5));
        const QString name = pick(words) + QLatin1Char('_') + pick(words) + QStringLiteral("%1.").arg(i) + pick(types);
        // 7919 is prime to the count: every file its own minute, in an order other than the list's.
        FileEntry made = entry(QStringLiteral("/v"), top ? name : folder + QLatin1Char('/') + name,
            at(1).addSecs(qint64(i) * 7919 % kFiles * 60), pick(sources),
            random.bounded(4) == 0 ? std::optional<QString>(pick(words)) : std::nullopt,
            random.bounded(6) == 0 ? std::optional<QString>(QStringLiteral("Kvitto")) : std::nullopt);
        if (top)
            made.setParentFolder(QStringLiteral("Valv"));
        files.append(made);
    }

    const auto fold = [](const QString& text) { return text.toLower().normalized(QString::NormalizationForm_C); };
    // Every field is folded once here, so the reference scan compares folded text without folding
    // it again per word.
    QList<QStringList> fields;
    for (const FileEntry& file : std::as_const(files))
        fields.append({fold(file.filename()), fold(file.relativePath()), fold(file.parentFolder()),
            fold(file.domain().value_or("")), fold(file.fileType().value_or(""))});
    // The dates are all different, so sorting the indices by date has no ties and gives one exact
    // order to compare against.
    QList<qsizetype> newestFirst(kFiles);
    std::iota(newestFirst.begin(), newestFirst.end(), 0);
    std::sort(newestFirst.begin(), newestFirst.end(),
        [&](qsizetype a, qsizetype b) { return files[a].modificationDate > files[b].modificationDate; });
    const auto expected = [&](const QString& typed) {
        const QStringList wanted = fold(typed).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QStringList found;
        for (const qsizetype i : std::as_const(newestFirst)) {
            const FileEntry& file = files[i];
            // The limit is checked before a file is tested, so it counts matches kept and not
            // files scanned. That matches a cap applied after filtering.
            if (found.size() == limit)
                break;
            // extensionOf lower-cases, so a "JSON" type becomes "json" before it is compared with
            // the chips, and the system-extension test is given the same filename.
            if ((source && file.source != *source) || (hideSystemFiles && SearchMatcher::hasSystemExtension(file.filename()))
                || (!extensions.isEmpty() && !extensions.contains(SearchMatcher::extensionOf(file.filename()))))
                continue;
            if (std::all_of(wanted.cbegin(), wanted.cend(), [&](const QString& word) {
                    return std::any_of(fields[i].cbegin(), fields[i].cend(), [&](const QString& f) { return f.contains(word); });
                }))
                found.append(file.relativePath());
        }
        return found;
    };
    const auto paths = [](const QList<FileEntry>& list) {
        QStringList result;
        for (const FileEntry& file : list)
            result.append(file.relativePath());
        return result;
    };

    SearchMatcher typed;
    SearchMatcher whole;
    // Both matchers are prepared the same way. Only the calls after this differ: typed is given
    // every prefix in turn, and whole is given the full query once.
    for (SearchMatcher* matcher : {&typed, &whole})
        matcher->prepare(files, TimeBasis::Modification, QString(), &SearchMatcher::hasSystemExtension);
    SearchMatcher::Filter filter;
    filter.source = source;
    filter.hideSystemFiles = hideSystemFiles;
    filter.extensions = QSet<QString>(extensions.cbegin(), extensions.cend());
    // A prefix can end in a space or in half of a word. wordsOf must give the same words the
    // reference gets by splitting the folded text.
    for (qsizetype length = 1; length <= query.size(); ++length) {
        const QString part = query.left(length);
        QCOMPARE(paths(typed.match(SearchMatcher::wordsOf(part), filter, limit)), expected(part));
    }
    QCOMPARE(paths(whole.match(SearchMatcher::wordsOf(query), filter, limit)), expected(query));
}

void SearchIndexTest::orderFollowsTimeBasis()
{
    SearchHome home;
    FileEntry created = entry(home.vault(), "a/created-late.md", at(1));
    // created-late was modified at(1) but created at(3). modified-late was modified at(2) but
    // created at(1). The two bases therefore rank them in opposite orders.
    created.creationDate = at(3);
    FileEntry modified = entry(home.vault(), "a/modified-late.md", at(2));
    modified.creationDate = at(1);
    home.listers->set({created, modified});
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });

    index.search();
    QCOMPARE(names(index.results()), (QStringList{"modified-late.md", "created-late.md"}));
    // The settings change does not re-sort the list by itself in this test. The search() after it
    // is what reads the new basis, and created-late's at(3) then ranks above modified-late's
    // at(2).
    home.settings.update([](AppSettings& values) { values.timeBasis = TimeBasis::Either; });
    index.search();
    QCOMPARE(names(index.results()), (QStringList{"created-late.md", "modified-late.md"}));
}

void SearchIndexTest::followsTheScanner()
{
    SearchHome home;
    home.listers->set({entry(home.vault(), "a/first.md", at(1))});
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    // The query is set before any matching file exists, so the results that arrive later come only
    // from following the scanner.
    index.setQuery("second");
    QVERIFY(index.results().isEmpty());

    home.listers->set({entry(home.vault(), "a/first.md", at(1)), entry(home.vault(), "a/second.md", at(2))});
    scanner->refresh();
    // The scanner refresh finishes asynchronously, so the check polls for up to ten seconds.
    QTRY_COMPARE_WITH_TIMEOUT(names(index.results()), QStringList{"second.md"}, 10000);
    QCOMPARE(index.indexFileCount(), 2);

    // Closed, the panel's index only notes the scanner's changes; it catches up when it opens.
    index.setPanelOpen(false);
    // The build count and the signal spy together show that the closed index did no rebuilding and
    // sent no notice.
    const int builds = index.preparedBuilds();
    QSignalSpy changed(&index, &SearchIndex::changed);
    home.listers->set({entry(home.vault(), "a/first.md", at(1)), entry(home.vault(), "a/second.md", at(2)),
        entry(home.vault(), "b/second-draft.md", at(3))});
    scanner->refresh();
    QTRY_VERIFY_WITH_TIMEOUT(!scanner->isScanning(), 10000);
    // The index waits three follow delays, enough for any delayed follow-up to have fired if the
    // closed panel were still following the scanner.
    QTest::qWait(3 * SearchIndex::kFollowDelayMs);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(index.preparedBuilds(), builds);
    QCOMPARE(names(index.results()), QStringList{"second.md"});

    // Opening the panel catches up at once: the plain QCOMPARE that follows does not poll.
    index.setPanelOpen(true);
    // Both files contain "second". second-draft.md at(3) is newer, so it leads.
    QCOMPARE(names(index.results()), (QStringList{"second-draft.md", "second.md"}));
    QCOMPARE(index.indexFileCount(), 3);
}

void SearchIndexTest::deepSearchLoadsEveryFileOnce()
{
    SearchHome home;
    setRecentLists(home);
    auto scanner = home.scanner();
    const QString v = home.vault();
    // The counter is atomic, so the loader can be called off the test's thread without a race on
    // the count.
    std::atomic<int> loads = 0;
    // Old files the recent lists do not hold, and a vault file whose path the inbox list also has.
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [&loads, v] {
        ++loads;
        return QList<FileEntry>{entry(v, "Archive/2019-plan.md", QDateTime(QDate(2019, 5, 1), QTime(9, 0))),
            entry(v, "Archive/2018-plan.md", QDateTime(QDate(2018, 5, 1), QTime(9, 0))), entry(v, "Foo/bar-notes.md", at(4, 8))};
    });

    index.setQuery("plan");
    // Before the deep load, "plan" finds only the recent plan.pdf.
    QCOMPARE(names(index.results()), QStringList{"plan.pdf"});
    index.setDeepSearch(true);
    QTRY_VERIFY_WITH_TIMEOUT(!index.isLoadingFull(), 10000);
    // Once the full listing has loaded, the vault results come from it alone. plan.pdf is only on
    // the recent list, so it drops out.
    QCOMPARE(names(index.results()), (QStringList{"2019-plan.md", "2018-plan.md"}));
    QCOMPARE(index.indexFileCount(), 3);  // as listed, the duplicate included

    // The structure lists follow the scanner: the inbox scope of the deep index is the scanner's inbox.
    index.setQuery("");
    index.setScope(SearchIndex::Scope::Inbox);
    // bar-notes.md here is the scanner's inbox entry and not the listing's vault copy, as the
    // source check below confirms.
    QCOMPARE(names(index.results()), (QStringList{"bar-notes.md", "260303-101500.md"}));
    QCOMPARE(index.results().first().source, Source::Inbox);
    index.rebuildIndex();
    QCOMPARE(index.indexFileCount(), 6);  // the merged full index: the listing and four structure files, less one path

    index.setDeepSearch(false);
    // The listing loaded before is kept, so switching deep search back on does not start another
    // load. The load count stays at one.
    index.setDeepSearch(true);
    QVERIFY(!index.isLoadingFull());
    QCOMPARE(loads.load(), 1);

    index.reset();  // drops the full index
    QVERIFY(!index.isDeepSearch());
    index.setDeepSearch(true);
    // After a reset, deep search is off and the listing has gone, so switching it on runs the
    // loader a second time.
    QTRY_VERIFY_WITH_TIMEOUT(!index.isLoadingFull(), 10000);
    QCOMPARE(loads.load(), 2);
}

void SearchIndexTest::deepSearchKeepsTheRecentResultsWhileLoading()
{
    SearchHome home;
    setRecentLists(home);
    auto scanner = home.scanner();
    // The loader blocks on the semaphore until the test releases it, which keeps the loading state
    // open for the checks. The shared pointer keeps the semaphore alive for the copied lambda.
    auto release = std::make_shared<QSemaphore>();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [release, v = home.vault()] {
        release->acquire();
        return QList<FileEntry>{entry(v, "Archive/old.md", QDateTime(QDate(2019, 5, 1), QTime(9, 0)))};
    });
    index.search();
    const QStringList recent = names(index.results());

    index.setDeepSearch(true);
    // While the load waits, the index reports loading and still shows the recent results, not an
    // empty list.
    QVERIFY(index.isLoadingFull());
    QCOMPARE(names(index.results()), recent);
    release->release();
    QTRY_VERIFY_WITH_TIMEOUT(!index.isLoadingFull(), 10000);
    QVERIFY(names(index.results()).contains("old.md"));
}

void SearchIndexTest::hiddenFilesFollowThePatternsAndExtensions_data()
{
    QTest::addColumn<QString>("filename");
    QTest::addColumn<bool>("hidden");

    // The names list whole-name patterns, compared without regard to case, a wildcard pattern and
    // hidden extensions. The last row shows that a pattern must match the whole name, not just a
    // part of it.
    QTest::newRow("a default pattern") << "README.md" << true;
    QTest::newRow("a pattern, letter case aside") << "readme.MD" << true;
    QTest::newRow("a pattern with a wildcard") << "_manifest-2026.md" << true;
    QTest::newRow("a hidden extension, upper case") << "config.JSON" << true;
    QTest::newRow("a log file") << "run.log" << true;
    QTest::newRow("an ordinary note") << "notes.md" << false;
    QTest::newRow("a name that only contains a pattern") << "my-README.md" << false;
}

void SearchIndexTest::hiddenFilesFollowThePatternsAndExtensions()
{
    QFETCH(QString, filename);
    QFETCH(bool, hidden);

    // The deep listing, which the scanner's exclusions do not touch, brings the file in.
    SearchHome home;
    auto scanner = home.scanner();
    const FileEntry file = entry(home.vault(), "a/" + filename, at(1));
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [file] { return QList<FileEntry>{file}; });
    index.setDeepSearch(true);
    QTRY_VERIFY_WITH_TIMEOUT(!index.isLoadingFull(), 10000);

    // Hidden is the default, so a matching name leaves the list empty. Turning the switch off
    // shows it again.
    QCOMPARE(index.results().isEmpty(), hidden);
    index.setHideSystemFiles(false);
    QCOMPARE(names(index.results()), QStringList{filename});
}

void SearchIndexTest::selectionStaysInsideTheList()
{
    SearchHome home;
    setRecentLists(home);
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    // "pdf" is found in plan.pdf and letter.pdf, newest first.
    index.setQuery("pdf");
    QCOMPARE(index.results().size(), 2);

    // The moves clamp to the list. Up from the first row stays at 0, and a second down from the
    // last row stays at 1.
    index.moveUp();
    QCOMPARE(index.selectedIndex(), 0);
    index.moveDown();
    index.moveDown();
    QCOMPARE(index.selectedIndex(), 1);
    QCOMPARE(index.selectedFile()->filename(), QStringLiteral("letter.pdf"));

    // A list that shrank past the selection selects nothing.
    index.setSelectedIndex(5);
    QVERIFY(!index.selectedFile());
}

void SearchIndexTest::resetKeepsFolderModeAndTheHiddenSwitch()
{
    SearchHome home;
    // A real file is needed because folder mode lists the folder on disk, not the scanner's
    // entries.
    VaultTree::file(home.vault(), "Foo/bar-notes.md", at(4, 8));
    setRecentLists(home);
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    index.setQuery("bar");
    index.setScope(SearchIndex::Scope::All);
    index.setActiveExtFilters({"md"});
    index.setHideSystemFiles(false);
    index.drillIntoFolder();
    QCOMPARE(index.folderPath(), QStringLiteral("Foo"));
    // The folder listing arrives asynchronously, so the check polls.
    QTRY_COMPARE(names(index.folderFiles()), QStringList{"bar-notes.md"});

    // A reset clears the query and the chips, but the hidden switch stays off and folder mode
    // stays on Foo with its listing.
    index.reset();
    QCOMPARE(index.query(), QString());
    QVERIFY(index.activeExtFilters().isEmpty());
    QCOMPARE(index.scope(), SearchIndex::Scope::All);
    QVERIFY(!index.hideSystemFiles());
    QCOMPARE(index.folderPath(), QStringLiteral("Foo"));
    QCOMPARE(names(index.folderFiles()), QStringList{"bar-notes.md"});
}

void SearchIndexTest::folderModeListsTheSelectedFilesFolder()
{
    SearchHome home;
    const QString v = home.vault();
    VaultTree::file(v, "Work/Acme/260301-kickoff-acme.md", at(1));
    VaultTree::file(v, "Work/Acme/beta.md", at(3));
    VaultTree::file(v, "Work/Acme/Alpha.md", at(2));
    // The dot file, the Sub folder and the link.md symlink are all left out of the listing. Only
    // the three plain files remain.
    VaultTree::file(v, "Work/Acme/.hidden.md", at(4));
    VaultTree::file(v, "Work/Acme/Sub/deeper.md", at(4));
    QFile::link(v + "/Work/Acme/beta.md", v + "/Work/Acme/link.md");
    home.listers->set({entry(v, "Work/Acme/Alpha.md", at(2))});
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    index.search();

    index.drillIntoFolder();
    QCOMPARE(index.folderPath(), QStringLiteral("Work/Acme"));
    // By date the order is beta.md at(3), Alpha.md at(2), then the kickoff note at(1).
    QTRY_COMPARE(names(index.folderFiles()), (QStringList{"beta.md", "Alpha.md", "260301-kickoff-acme.md"}));
    QCOMPARE(index.selectedIndex(), 1);  // the file drilled from
    QCOMPARE(index.selectedFile()->relativePath(), QStringLiteral("Work/Acme/Alpha.md"));
    QCOMPARE(index.selectedFile()->parentFolder(), QStringLiteral("Acme"));
    QCOMPARE(index.selectedFile()->source, Source::Vault);
    // The kickoff note's name begins with 260301, and that gives it a filename date just as a
    // scanned entry would get.
    QVERIFY(index.folderFiles().last().filenameDate().has_value());  // classified like a listed file

    index.setFolderSortByName(true);
    QCOMPARE(names(index.folderFiles()), (QStringList{"260301-kickoff-acme.md", "Alpha.md", "beta.md"}));

    // Leaving folder mode drops the path and the listing, and sets the sort back to by-date.
    index.exitFolderMode();
    QVERIFY(!index.folderPath());
    QVERIFY(index.folderFiles().isEmpty());
    QVERIFY(!index.folderSortByName());
}

// The scanner's changes search again while a folder is shown: the folder's selection stays on the
// file the user picked, and Back still finds the result drilled from.
void SearchIndexTest::aRefreshInFolderModeKeepsTheFoldersSelection()
{
    SearchHome home;
    const QString v = home.vault();
    for (const auto& [name, day] : {std::pair{"F/a.md", 3}, {"F/b.md", 2}, {"F/c.md", 1}})
        VaultTree::file(v, name, at(day));
    home.listers->set({entry(v, "F/a.md", at(3)), entry(v, "F/b.md", at(2)), entry(v, "F/c.md", at(1))});
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    index.search();
    // The results are a, b, c, and this selects b.md. The folder then opens with b.md selected,
    // and the next move selects c.md.
    index.moveDown();
    index.drillIntoFolder();
    QTRY_COMPARE(index.folderFiles().size(), 3);
    index.moveDown();
    QCOMPARE(index.selectedFile()->filename(), QStringLiteral("c.md"));

    // A new search while the folder is shown rebuilds the results but leaves the folder's
    // selection where it was.
    index.search();
    QCOMPARE(index.selectedFile()->filename(), QStringLiteral("c.md"));
    index.exitFolderMode();
    // Back selects b.md, the result the folder was opened from, not the folder's c.md.
    QCOMPARE(index.selectedFile()->filename(), QStringLiteral("b.md"));
}

void SearchIndexTest::folderModeOfAFolderThatCannotBeListed()
{
    SearchHome home;
    home.listers->set({entry(home.vault(), "a.md", at(1)), entry(home.vault(), "Gone/b.md", at(2))});
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    index.search();
    // Gone/b.md at(2) is newer than a.md at(1), so it is the first row.
    index.setSelectedIndex(0);  // Gone/b.md, whose folder does not exist

    index.drillIntoFolder();
    QCOMPARE(index.folderPath(), QStringLiteral("Gone"));
    // The path is still set to the missing folder, but its listing is empty rather than an error.
    QVERIFY(index.folderFiles().isEmpty());

    index.exitFolderMode();
    index.setSelectedIndex(1);  // a.md, at the top of the vault
    VaultTree::file(home.vault(), "a.md", at(1));
    index.drillIntoFolder();
    // At the top of the vault the path is present but empty. After exitFolderMode there is no path
    // at all.
    QCOMPARE(index.folderPath(), QString());  // the entry's parent folder: none at the top
}

void SearchIndexTest::folderModeOutsideTheVaultGivesBareNames()
{
    SearchHome home;
    const QString outside = home.home.make("elsewhere/Notes");
    VaultTree::file(outside, "one.md", at(1));
    // The file lies under the home directory and not the vault. Its relative path and folder are
    // set by hand, so folder mode must use the entry's own values.
    FileEntry file = entry(home.home.path(), "elsewhere/Notes/one.md", at(1), Source::Workspace);
    file.setRelativePath("one.md");
    file.setParentFolder("Notes");
    home.listers->set({file});
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    index.search();

    index.drillIntoFolder();
    QCOMPARE(index.folderPath(), QStringLiteral("Notes"));
    QTRY_COMPARE(index.folderFiles().size(), 1);
    QCOMPARE(index.folderFiles().first().relativePath(), QStringLiteral("one.md"));
    QCOMPARE(index.folderFiles().first().source, Source::Workspace);
}

void SearchIndexTest::removalKeepsTheSelectionInsideTheList()
{
    SearchHome home;
    const QString v = home.vault();
    VaultTree::file(v, "F/a.md", at(3));
    VaultTree::file(v, "F/b.md", at(2));
    home.listers->set({entry(v, "F/a.md", at(3)), entry(v, "F/b.md", at(2)), entry(v, "c.md", at(1))});
    auto scanner = home.scanner();
    SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
    index.search();

    // Row 2 is c.md, the oldest. Removing it leaves two rows, and the selection moves back to the
    // new last row, 1.
    index.setSelectedIndex(2);
    index.removeFromCurrentList(*index.selectedFile());
    QCOMPARE(names(index.results()), (QStringList{"a.md", "b.md"}));
    QCOMPARE(index.selectedIndex(), 1);

    // In folder mode the results lose it too: Back finds the file drilled from gone, and selects none.
    index.drillIntoFolder();
    QTRY_COMPARE(names(index.folderFiles()), (QStringList{"a.md", "b.md"}));
    index.removeFromCurrentList(*index.selectedFile());
    QCOMPARE(names(index.folderFiles()), QStringList{"a.md"});
    QCOMPARE(index.selectedIndex(), 0);
    // b.md was the file drilled from and it has gone, so Back selects nothing and sets the
    // kSelectionGone notice instead.
    index.exitFolderMode();
    QCOMPARE(names(index.results()), QStringList{"a.md"});
    QVERIFY(!index.selectedFile());
    QCOMPARE(index.notice(), QString::fromUtf8(SearchIndex::kSelectionGone));
    // With nothing selected, moving down selects the first row, and the notice is cleared.
    index.moveDown();
    QCOMPARE(index.selectedFile()->filename(), QStringLiteral("a.md"));
    QVERIFY(!index.notice());

    index.setQuery("a.md");
    index.removeFromCurrentList(index.results().first());
    QVERIFY(index.results().isEmpty());
    QCOMPARE(index.selectedIndex(), 0);
    // The empty query would list every remaining file, and there are none. So each removal took
    // the file out of the index, not just out of the list shown.
    index.setQuery("");
    QVERIFY(index.results().isEmpty());  // gone from the index as well
}

void SearchIndexTest::extensionRule_data()
{
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("extension");
    // Only the text after the last full stop counts, it is lower-cased, and a name without one, or
    // ending in one, has none.
    QTest::newRow("last one only") << "a.tar.gz"
                                   << "gz";
    QTest::newRow("none") << "Makefile"
                          << "";
    QTest::newRow("lower-cased") << "Deck.PPTX"
                                 << "pptx";
    QTest::newRow("trailing full stop") << "odd."
                                        << "";
}

void SearchIndexTest::extensionRule()
{
    QFETCH(QString, filename);
    QFETCH(QString, extension);
    QCOMPARE(SearchMatcher::extensionOf(filename), extension);
}

// This runs the slots under a QCoreApplication, with no GUI. The moc file included after it holds
// the Q_OBJECT code for the class declared in this .cpp.
QTEST_GUILESS_MAIN(SearchIndexTest)
#include "tst_search_index.moc"
