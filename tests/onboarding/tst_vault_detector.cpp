// Vault detection over fixture registries and folder trees, its ranking, and making a vault folder.

#include "onboarding/VaultDetector.h"
#include "onboarding/VaultSearch.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/paths/Paths.h"
#include "support/SlowMount.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace harkwell;

namespace {

using Source = VaultCandidate::Source;

// Reads a whole file. A file that cannot be opened reads as an empty array, so a missing file
// fails the byte comparisons that use it instead of stopping the test.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the candidate a test expects the detector to return for `path`. Every field is filled, so
// a comparison against it also checks the flags and the date.
VaultCandidate candidate(
    const QString& path, Source source, bool markers = false, bool outbox = false, std::optional<QDateTime> opened = std::nullopt)
{
    VaultCandidate c;
    // The id is the canonical path, with links and ".." resolved. Two registry entries that reach
    // one folder by different routes therefore share an id, as
    // registryWinsOverTheSearchAndLinksMerge relies on.
    c.id = QFileInfo(path).canonicalFilePath();
    c.path = path;
    c.name = QFileInfo(path).fileName();
    c.source = source;
    c.hasNookwiseMarkers = markers;
    c.hasOutbox = outbox;
    c.lastOpened = opened;
    return c;
}

// Reduces a list to its names in order, so one comparison checks both which vaults were found and
// how they were ranked.
QStringList names(const QList<VaultCandidate>& list)
{
    QStringList out;
    for (const VaultCandidate& c : list)
        out.append(c.name);
    return out;
}

}  // namespace

// Each test works in a fresh temporary home made by init() and removed by cleanup(), so no
// registry or vault carries over from one test to the next.
class VaultDetectorTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Handed to the standard sources and to fromObsidianRegistry, which take a process runner.
    SpawnProcessRunner m_runner;

    // An absolute path below the temporary home, for checks and for registry entries that need a
    // full path.
    QString home(const QString& relative) const { return m_home->path() + QLatin1Char('/') + relative; }
    // A vault folder with its ".obsidian" settings folder.
    QString vault(const QString& relative) const
    {
        // Making the ".obsidian" folder makes the vault folder as well. The path returned is the
        // vault's own, not the settings folder inside it.
        m_home->make(relative + QStringLiteral("/.obsidian"));
        return home(relative);
    }
    // The sources are built afresh on each call, so a test can change its own copy, as
    // aFolderThatHangsCostsOnlyWhatLiesBelowIt does with the time limit.
    VaultDetector::Sources sources() { return VaultDetector::Sources::standard(m_runner); }
    void writeRegistry(const QString& relative, const QJsonObject& vaults) const
    {
        // Wraps the entries in a top-level object under "vaults", the only shape the registry
        // tests treat as readable.
        m_home->writeFile(relative, QJsonDocument(QJsonObject{{"vaults", vaults}}).toJson());
    }

private slots:
    // A new home for every test. The old one is released by cleanup() first.
    void init() { m_home = std::make_unique<test::TempHome>(); }
    void cleanup() { m_home.reset(); }

    // An empty home has neither a registry nor a ".obsidian" folder, so both sources come back
    // empty.
    void nothingAnywhereGivesAnEmptyList() { QCOMPARE(VaultDetector::detectAll(sources()), QList<VaultCandidate>()); }

    void everyRegistryLocationIsRead_data()
    {
        // Each row is one place below the home where a registry is written; the test expects it to
        // be read from each of them.
        QTest::addColumn<QString>("registry");
        QTest::newRow("the Mac path") << "Library/Application Support/obsidian/obsidian.json";
        QTest::newRow("XDG config") << "xdg/config/obsidian/obsidian.json";
        QTest::newRow("Flatpak") << ".var/app/md.obsidian.Obsidian/config/obsidian/obsidian.json";
    }
    void everyRegistryLocationIsRead()
    {
        QFETCH(QString, registry);
        // Notes has no ".obsidian" folder, so only the registry can name it. Its "_inbox" and
        // "_outbox" folders go with the expected candidate's markers and outbox flags both being
        // true.
        const QString notes = m_home->make(QStringLiteral("elsewhere/Notes"));
        m_home->make(QStringLiteral("elsewhere/Notes/_inbox"));
        m_home->make(QStringLiteral("elsewhere/Notes/_outbox"));
        // "ts" is in milliseconds since the epoch and its sub-second part is kept: 1700000000123
        // becomes the UTC time built two lines below.
        writeRegistry(registry, QJsonObject{{"a1", QJsonObject{{"path", notes}, {"ts", 1700000000123.0}}}});

        const auto found = VaultDetector::detectAll(sources());
        const QDateTime opened = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
        // Exactly one candidate, with the registry as its source and the date taken from "ts".
        QCOMPARE(found, (QList<VaultCandidate>{candidate(notes, Source::ObsidianRegistry, true, true, opened)}));
    }

    void registryEntriesThatDoNotCount_data()
    {
        // The test replaces "%1" through QString::arg, so every row can point at the real folder
        // made for it.
        QTest::addColumn<QByteArray>("registry");  // "%1" stands for an existing vault's path
        QTest::addColumn<QStringList>("expected");
        // The object is never closed, so the text does not parse and nothing is listed.
        QTest::newRow("garbled") << QByteArray("{\"vaults\": {\"a\": {\"path\": \"%1\"}") << QStringList();
        QTest::newRow("top level array") << QByteArray("[{\"path\": \"%1\"}]") << QStringList();
        QTest::newRow("vaults not an object") << QByteArray("{\"vaults\": [\"%1\"]}") << QStringList();
        // "b" is a number, not an object, and the test expects that one bad entry to drop the
        // valid "a" as well.
        QTest::newRow("one entry not an object voids all")
            << QByteArray("{\"vaults\": {\"a\": {\"path\": \"%1\"}, \"b\": 3}}") << QStringList();
        // "%1/../Gone" resolves to a sibling of Kept that does not exist. That entry alone is
        // skipped; Kept stays listed.
        QTest::newRow("deleted folder skipped")
            << QByteArray("{\"vaults\": {\"a\": {\"path\": \"%1\"}, \"b\": {\"path\": \"%1/../Gone\"}}}") << QStringList{"Kept"};
        // A path that is not a string and an entry with no path are skipped one by one, unlike a
        // non-object entry, which voids the whole registry.
        QTest::newRow("path not text, empty entry")
            << QByteArray("{\"vaults\": {\"a\": {\"path\": 7}, \"b\": {}, \"c\": {\"path\": \"%1\"}}}") << QStringList{"Kept"};
        // A "ts" written as a string keeps the vault but gives it no date, which the loop in the
        // test checks.
        QTest::newRow("ts text or absurd: undated")
            << QByteArray("{\"vaults\": {\"a\": {\"path\": \"%1\", \"ts\": \"1700000000000\"}}}") << QStringList{"Kept"};
    }
    void registryEntriesThatDoNotCount()
    {
        QFETCH(QByteArray, registry);
        QFETCH(QStringList, expected);
        // Kept has no ".obsidian" folder, so nothing but the registry can name it.
        const QString kept = m_home->make(QStringLiteral("v/Kept"));
        m_home->writeFile(QStringLiteral(".config/obsidian/obsidian.json"), QString::fromUtf8(registry).arg(kept).toUtf8());

        // The registry's path is passed in directly, so where the file lies does not matter here
        // and the folder search plays no part.
        const auto found = VaultDetector::fromObsidianRegistry(home(".config/obsidian/obsidian.json"), m_runner);
        QCOMPARE(names(found), expected);
        // No row has a usable "ts", so every vault kept must be undated.
        for (const VaultCandidate& c : found)
            QVERIFY(!c.lastOpened);
    }

    void searchFindsVaultsWithinItsRules()
    {
        vault(QStringLiteral("Documents/Alpha"));
        vault(QStringLiteral("a/b/c/d/Deep5"));      // ".obsidian" 6 levels down: found
        vault(QStringLiteral("a/b/c/d/e/TooDeep"));  // 7 levels down: not
        // Each of these vaults lies below a folder the search is expected to skip: a trash folder,
        // a cache, node_modules, a ".git" folder, a hidden folder, or the desktop trash.
        vault(QStringLiteral("x/.Trash/Trashed"));
        vault(QStringLiteral("Library/Caches/Cached"));
        vault(QStringLiteral("code/node_modules/Mod"));
        vault(QStringLiteral("repo/.git/Inside"));
        vault(QStringLiteral(".archive/Old"));
        vault(QStringLiteral(".local/share/Trash/files/Binned"));
        // This vault lies below Library as well, yet "Cloud" is expected in the result: the
        // Obsidian iCloud folder is searched.
        vault(QStringLiteral("Library/Mobile Documents/iCloud~md~obsidian/Documents/Cloud"));
        // A folder named "obsidian" without the dot does not make a vault.
        QDir().mkpath(home("Documents/NotAVault/obsidian"));
        QFile::link(home("Documents/Alpha"), home("Documents/AlphaLink"));  // links are not followed

        const auto found = VaultDetector::detectAll(sources());
        // All three are found by the search and undated, so they come back in name order.
        QCOMPARE(names(found), (QStringList{"Alpha", "Cloud", "Deep5"}));
        for (const VaultCandidate& c : found) {
            QCOMPARE(c.source, Source::Filesystem);
            QVERIFY(!c.lastOpened);
            // Paths are reported without a trailing slash, so they compare equal to paths built by
            // joining names.
            QVERIFY(!c.path.endsWith('/'));
        }
    }

    void aFolderThatHangsCostsOnlyWhatLiesBelowIt()
    {
        const QString alpha = vault(QStringLiteral("Alpha"));
        vault(QStringLiteral("Zulu/Inner"));
        // Opening the mount, or looking up any name in it, takes half a minute.
        test::SlowMount mount(home(QStringLiteral("Mounts/dead")), 30, test::SlowMount::Hang::ListingAndLookups);
        // If the slow mount cannot be set up, its reason becomes the failure message.
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        // The registry names a vault on the mount too.
        writeRegistry(QStringLiteral("xdg/config/obsidian/obsidian.json"),
            QJsonObject{{"a", QJsonObject{{"path", alpha}, {"ts", 1000.0}}},
                {"b", QJsonObject{{"path", home(QStringLiteral("Mounts/dead/Vault"))}, {"ts", 2000.0}}}});
        VaultDetector::Sources s = sources();
        // Two seconds, against a mount where each lookup takes thirty.
        s.searchTimeLimitMs = 2'000;

        QElapsedTimer timer;
        timer.start();
        const auto found = VaultDetector::detectAll(s);
        // The search and the registry's folders end at the limit, with the vaults beside the mount.
        QVERIFY2(timer.elapsed() < 15'000, qPrintable(QString::number(timer.elapsed())));
        // Alpha is named by the registry and dated, so it ranks ahead of Inner, which only the
        // search finds. The registry's vault on the mount is not listed.
        QCOMPARE(names(found), (QStringList{"Alpha", "Inner"}));
        QCOMPARE(found.first().source, Source::ObsidianRegistry);
    }

    void registryWinsOverTheSearchAndLinksMerge()
    {
        const QString real = vault(QStringLiteral("Vaults/Real"));
        // RealLink is a symbolic link to the same vault folder.
        QFile::link(real, home("RealLink"));
        // Both entries name one vault, the first through the link and the second directly.
        writeRegistry(QStringLiteral("xdg/config/obsidian/obsidian.json"),
            QJsonObject{{"a", QJsonObject{{"path", home("RealLink")}, {"ts", 1000.0}}},
                {"b", QJsonObject{{"path", real}, {"ts", 2000.0}}}});

        const auto found = VaultDetector::detectAll(sources());
        // The link and the direct path merge into one candidate, with the resolved path as its id
        // and the registry as its source.
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().id, real);
        QCOMPARE(found.first().source, Source::ObsidianRegistry);
        QVERIFY(found.first().lastOpened.has_value());
    }

    void ranking()
    {
        // A fixed UTC day, so the ranking does not depend on when or where the test runs.
        const QDateTime day = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
        QList<VaultCandidate> list{
            candidate("/x/alpha", Source::Filesystem),
            candidate("/x/Beta", Source::Filesystem),
            candidate("/x/Zeta", Source::ObsidianRegistry),
            candidate("/x/Old", Source::ObsidianRegistry, false, false, day),
            candidate("/x/New", Source::Filesystem, false, false, day.addDays(1)),
            candidate("/x/Able", Source::ObsidianRegistry),
        };
        VaultDetector::rank(list);
        // Dated vaults come first, newest first and whatever their source (New a day after Old).
        // Undated registry vaults follow by name (Able, Zeta), then undated search finds by name
        // ignoring case (alpha before Beta).
        QCOMPARE(names(list), (QStringList{"New", "Old", "Able", "Zeta", "alpha", "Beta"}));
    }

    void creatingAVault_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("stub");
        // A parent given with "~" is expanded against the home.
        QTest::newRow("tilde parent, with stub") << "~/Documents"
                                                 << "Notes" << true;
        // "~/new/parent" does not exist; creating the vault is expected to make it as well.
        QTest::newRow("missing parent made, no stub") << "~/new/parent"
                                                      << "Notes" << false;
        // "Team/Notes" gives a vault Notes inside a new folder Team.
        QTest::newRow("a slash nests folders") << "~/Documents"
                                               << "Team/Notes" << true;
    }
    void creatingAVault()
    {
        QFETCH(QString, parent);
        QFETCH(QString, name);
        QFETCH(bool, stub);
        // Documents exists for the first and third rows; the second row's parent is left for
        // createNewVault to make.
        m_home->make(QStringLiteral("Documents"));

        const auto created = VaultDetector::createNewVault(parent, name, stub);
        QVERIFY(created.has_value());
        // The expanded parent and the name joined with a slash, for example
        // "<home>/Documents/Team/Notes" in the nested row.
        const QString expected = Paths::expandTilde(parent) + QLatin1Char('/') + name;
        QCOMPARE(*created, expected);
        // "_outbox" is made every time; CLAUDE.md only when the stub is asked for.
        QVERIFY(QFileInfo(expected + "/_outbox").isDir());
        QCOMPARE(QFileInfo::exists(expected + "/CLAUDE.md"), stub);
        if (stub) {
            const QString text = QString::fromUtf8(readAll(expected + "/CLAUDE.md"));
            // The stub's heading carries the name exactly as given, slash included in the nested
            // row.
            QVERIFY(text.startsWith(QStringLiteral("# %1\n\nVault set up by harkwell").arg(name)));
            QVERIFY(text.contains(QStringLiteral("- `_outbox/` — generated PDFs")));
            QVERIFY(text.endsWith(QStringLiteral("Add project folders alongside these as needed.")));
        }
    }

    void creatingWhereSomethingIsRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("asFile");
        // The name is taken, whether by a folder or by a file.
        QTest::newRow("existing folder") << "Notes" << false;
        QTest::newRow("existing file") << "Notes" << true;
        // With an empty name the target is "~/Documents" itself, which exists.
        QTest::newRow("empty name names the parent") << "" << false;
    }
    void creatingWhereSomethingIsRefused()
    {
        QFETCH(QString, name);
        QFETCH(bool, asFile);
        // With an empty name, make() here creates Documents alone: exactly the folder the empty
        // name points at.
        if (asFile)
            m_home->writeFile(QStringLiteral("Documents/Notes"), "text");
        else
            m_home->make(QStringLiteral("Documents/") + name);

        const auto created = VaultDetector::createNewVault(QStringLiteral("~/Documents"), name, true);
        QVERIFY(!created.has_value());
        QCOMPARE(created.error().kind, VaultError::Kind::AlreadyExists);
        QCOMPARE(
            created.error().text, QStringLiteral("A folder named '%1' already exists at %2/Documents").arg(name, m_home->path()));
        // A refused creation writes nothing into what is already there.
        QVERIFY(!QFileInfo::exists(home("Documents/Notes/_outbox")));
    }

    void aFailureToCreateIsExplained()
    {
        // A file where the parent folder should be: the file system's own reason reaches the user.
        const QString file = m_home->writeFile(QStringLiteral("Documents"), "not a folder");
        const auto created = VaultDetector::createNewVault(QStringLiteral("~/Documents"), QStringLiteral("Notes"), true);
        QVERIFY(!created.has_value());
        QCOMPARE(created.error().kind, VaultError::Kind::FileSystem);
        // The text is expected to carry both the path it tried, "<home>/Documents/Notes", and the
        // file system's own error text.
        QVERIFY2(created.error().text.contains(file + "/Notes") && created.error().text.contains("Not a directory"),
            qPrintable(created.error().text));
    }

    void ensuringTheOutbox_data()
    {
        QTest::addColumn<QString>("setup");  // "folder", "file" or "nothing" at <vault>/_outbox
        QTest::newRow("already there") << "folder";
        QTest::newRow("a file of that name") << "file";
        QTest::newRow("vault missing too") << "nothing";
    }
    void ensuringTheOutbox()
    {
        QFETCH(QString, setup);
        // The "nothing" row makes neither V nor its outbox.
        if (setup == "folder")
            m_home->writeFile(QStringLiteral("V/_outbox/report.pdf"), "pdf");
        else if (setup == "file")
            m_home->writeFile(QStringLiteral("V/_outbox"), "note");

        // A path starting with "~" is expanded before the outbox is checked.
        VaultDetector::ensureOutbox(QStringLiteral("~/V"));
        // A file already named "_outbox" is left untouched. In the other rows a folder is there
        // afterwards, with V made too when it was missing.
        if (setup == "file")
            QCOMPARE(readAll(home("V/_outbox")), QByteArray("note"));
        else
            QVERIFY(QFileInfo(home("V/_outbox")).isDir());
        // A folder already in place keeps what it holds.
        if (setup == "folder")
            QCOMPARE(readAll(home("V/_outbox/report.pdf")), QByteArray("pdf"));
    }
};

QTEST_MAIN(VaultDetectorTest)
#include "tst_vault_detector.moc"
