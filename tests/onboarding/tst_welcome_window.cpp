// The welcome window and the create-vault sheet, driven offscreen: listing, committing a vault,
// the footer button, the sheet's checks, and the controller's window life.

#include "foundation/Contrast.h"
#include "foundation/HotkeyNames.h"
#include "foundation/Settings.h"
#include "onboarding/ActionCard.h"
#include "onboarding/CreateVaultSheet.h"
#include "onboarding/VaultDetection.h"
#include "onboarding/VaultDetector.h"
#include "onboarding/VaultRow.h"
#include "onboarding/WelcomeWindowController.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/dialogs/FakeFolderChooser.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"
#include "platform/workspace/FakeWorkspace.h"
#include "support/AccessKeyCheck.h"
#include "support/TempHome.h"
#include "support/TestOpening.h"
#include "support/WidgetShot.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

// Registering Shade as a metatype lets picturesOfTheWindow use it as a QTest data column and fetch
// it with QFETCH.
Q_DECLARE_METATYPE(harkwell::test::Shade)

using namespace harkwell;

namespace {

using Source = VaultCandidate::Source;

// Unlike the detector test's helper, the id is only tilde-expanded, not resolved on disk, so paths
// like "/v/One" need not exist. The name is the last part of the expanded path.
VaultCandidate candidate(
    const QString& path, Source source, bool markers = false, bool outbox = false, std::optional<QDateTime> opened = std::nullopt)
{
    VaultCandidate c;
    // "~/Vaults/One" becomes "<home>/Vaults/One". That is also what the settings are expected to
    // store once the row is chosen.
    c.id = Paths::expandTilde(path);
    c.path = path;
    c.name = QFileInfo(c.id).fileName();
    c.source = source;
    c.hasNookwiseMarkers = markers;
    c.hasOutbox = outbox;
    c.lastOpened = opened;
    return c;
}

// Reads what is on disk, not what Settings holds in memory. A missing or unreadable file gives an
// empty object, so every lookup then yields an empty string or an empty array.
QJsonObject savedSettings()
{
    QFile file(Paths::settingsFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

// The controller, settings and home are rebuilt for each test. The detection, the key names and
// the workspace live as long as the test object, so a test that changes one of them must undo the
// change.
class WelcomeWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    std::unique_ptr<Settings> m_settings;  // the application's, over the home's settings file
    // One for all the tests, as the application has one for all its windows.
    VaultDetection m_detection;
    HotkeyNames m_keyNames;
    SpawnProcessRunner m_runner;  // unused: each test puts its own detector in place
    FakeWorkspace m_workspace;    // the window's links land here
    // Every link the window opens goes through this to m_workspace, where opened() lists the URLs
    // in order.
    test::TestOpening m_opening{m_workspace};
    // Built in init() and destroyed in cleanup(), so each test starts with no window.
    std::unique_ptr<WelcomeWindowController> m_controller;
    // The window's folder panels go here. answer() sets what the next panel returns, and panels()
    // records each request with its prompt, message and start folder.
    FakeFolderChooser m_chooser;
    QList<VaultCandidate> m_found;
    // Atomic because the detector is called on the detection's own thread while the test reads the
    // count on the main thread.
    std::atomic<int> m_detections{0};
    // The number of onComplete calls. A commit that succeeds raises it by exactly one.
    int m_completions = 0;

    // The view once its detection has landed; nothing when it never does.
    WelcomeView* showAndLoad()
    {
        // Showing the window starts a detection. When the window is already shown, the same view
        // is returned.
        m_controller->show();
        WelcomeView* view = m_controller->view();
        // Waits up to five seconds for the candidates to land. A null return makes the caller's
        // QVERIFY(view) fail rather than touch a view that is still loading.
        return QTest::qWaitFor([&] { return !view->isLoading(); }, 5000) ? view : nullptr;
    }
    QString home(const QString& relative) const { return m_home->path() + QLatin1Char('/') + relative; }

private slots:
    void init()
    {
        // The home is in place before Settings is built, so Settings::fileUrl() is taken with this
        // test's home.
        m_home = std::make_unique<test::TempHome>();
        m_settings = std::make_unique<Settings>(Settings::fileUrl());
        // Clears the panels recorded and the answer set by the previous test.
        m_chooser = FakeFolderChooser();
        m_found.clear();
        m_detections = 0;
        m_completions = 0;
        m_controller = std::make_unique<WelcomeWindowController>(*m_settings, m_detection, m_keyNames, m_runner, m_opening);
        m_controller->setFolderChooser(&m_chooser);
        // Counts each detection and hands back m_found as it stands at that moment, on the
        // detection's thread.
        m_controller->setDetector([this] {
            ++m_detections;
            return m_found;
        });
        // The magenta accent and the guide URL given here are what theGuideSymbolsTakeTheAccent
        // and the link test check against.
        m_controller->setBranding(WelcomeBranding{QColor(Qt::magenta), QUrl("https://harkwell.example/en/mac/"), QIcon()});
        m_controller->onComplete = [this] { ++m_completions; };
    }
    void cleanup()
    {
        // A run reports to the detection when it ends: before the next test, and before the detection goes.
        QTRY_VERIFY_WITH_TIMEOUT(!m_detection.isRunning(), 10'000);
        // The controller goes first while the settings it was given still exist.
        m_controller.reset();
        // Deletes widgets queued with deleteLater now, before the settings and home they may refer
        // to are released below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Released in the reverse of the order init() made them.
        m_settings.reset();
        m_home.reset();
    }

    void opensLoadingThenListsTheCandidates()
    {
        // One dated registry vault with markers and an outbox, and one bare search find. Between
        // them they cover every badge and both icons.
        m_found = {candidate("/v/Recent", Source::ObsidianRegistry, true, true, QDateTime(QDate(2026, 2, 3), QTime(12, 0))),
            candidate("/v/Searched", Source::Filesystem)};
        m_controller->show();
        QVERIFY(m_controller->window()->isVisible());
        QCOMPARE(m_controller->window()->windowTitle(), QStringLiteral("Welcome to harkwell"));
        // Before the detection lands, the view shows its loading text.
        QCOMPARE(m_controller->view()->loadingText(), QStringLiteral("Looking for vaults on this computer\u2026"));

        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QCOMPARE(view->candidates(), m_found);
        QCOMPARE(view->heading(), QStringLiteral("Pick a vault"));
        QCOMPARE(test::shownText(view->footerButton()->text()), QStringLiteral("Skip for now"));
        QCOMPARE(view->guideLinkText(), QStringLiteral("The full guide on harkwell.example"));
        const QList<VaultRow*> rows = view->rows();
        QCOMPARE(rows.size(), 2);
        // A registry vault with markers and an outbox shows all three badges, in this order.
        QCOMPARE(rows[0]->badges(), (QStringList{"Obsidian", "nookwise", "_outbox"}));
        QCOMPARE(rows[0]->iconName(), QStringLiteral("shippingbox"));
        QVERIFY(rows[0]->lastOpenedText().startsWith(QStringLiteral("Last opened ")));
        QCOMPARE(rows[1]->badges(), QStringList());
        QCOMPARE(rows[1]->iconName(), QStringLiteral("folder"));
        // An undated vault shows no "Last opened" text at all, not an empty date.
        QCOMPARE(rows[1]->lastOpenedText(), QString());
        QCOMPARE(view->createCard()->text(), QStringLiteral("Create a new vault"));
        QCOMPARE(view->customFolderCard()->text(), QStringLiteral("Use a custom folder"));
    }

    // Tab reaches every card and row, and the one it reaches shows it.
    void theFocusedCardOrRowIsDrawnApart()
    {
        m_found = {candidate("/v/One", Source::Filesystem)};
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        const QList<QAbstractButton*> targets{view->createCard(), view->customFolderCard(), view->rows().value(0)};
        for (QAbstractButton* target : targets) {
            QVERIFY(target);
            QVERIFY(target->focusPolicy() & Qt::TabFocus);
            // The picture taken without focus is what the focused one must differ from.
            target->clearFocus();
            const QImage unfocused = target->grab().toImage();
            target->setFocus(Qt::TabFocusReason);
            // Focus can arrive through queued events, so the check retries until it holds.
            QTRY_VERIFY(target->hasFocus());
            QVERIFY2(target->grab().toImage() != unfocused, qPrintable(target->text()));
        }
    }

    // Every stop Tab makes in the window shows where it is: no stop leaves the window's pixels as
    // they were without the focus.
    void everyTabStopDrawsTheFocus()
    {
        m_found = {candidate("/v/One", Source::Filesystem)};
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QWidget* window = m_controller->window();
        // The walk starts at the footer button, so every stop is reached from a known place.
        view->footerButton()->setFocus(Qt::TabFocusReason);
        QList<QWidget*> stops;
        // Follows Tab from widget to widget until it comes back to one already seen. Each stop is
        // gathered once, and the loop ends when the focus cycle closes.
        for (QWidget* now = view->footerButton(); !stops.contains(now); now = QApplication::focusWidget()) {
            stops << now;
            QTest::keyClick(now, Qt::Key_Tab);
            QCoreApplication::processEvents();
        }
        QVERIFY(stops.contains(view->createCard()) && stops.contains(view->rows().value(0)));
        for (QWidget* stop : std::as_const(stops)) {
            stop->setFocus(Qt::TabFocusReason);
            // The whole window is compared, not just the widget, so focus drawn by a parent or a
            // frame counts too.
            const QImage focused = window->grab().toImage();
            stop->clearFocus();
            // A stop whose focus leaves no mark fails, named by its class.
            QVERIFY2(window->grab().toImage() != focused, stop->metaObject()->className());
        }
    }

    // The guide's link and the footer's are Tab stops, and Return follows the one reached.
    void theLinksAreReachedWithTabAndFollowedWithReturn_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QUrl>("opens");
        // The guide link opens the URL given in the branding in init().
        QTest::newRow("the guide") << "guide" << QUrl("https://harkwell.example/en/mac/");
        QTest::newRow("nookwise") << "nookwise" << QUrl(QString::fromLatin1(VaultDetector::kNookwiseRepository));
    }
    void theLinksAreReachedWithTabAndFollowedWithReturn()
    {
        QFETCH(QString, link);
        QFETCH(QUrl, opens);
        m_found = {candidate("/v/One", Source::Filesystem)};
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QLabel* label = nullptr;
        // Links are found by their href names, "guide" or "nookwise", not by the URLs they open;
        // the last label that matches is kept.
        for (QLabel* each : view->findChildren<QLabel*>())
            if (each->text().contains(QStringLiteral("href=\"%1\"").arg(link)))
                label = each;
        QVERIFY(label);
        view->footerButton()->setFocus(Qt::TabFocusReason);
        QList<QWidget*> stops;
        // Unlike the walk in everyTabStopDrawsTheFocus, this one also stops when nothing has
        // focus.
        for (QWidget* now = view->footerButton(); now && !stops.contains(now); now = QApplication::focusWidget()) {
            stops << now;
            QTest::keyClick(now, Qt::Key_Tab);
        }
        QVERIFY(stops.contains(label));

        // Only the URLs opened after this point are compared, so any opened earlier do not count.
        const qsizetype before = m_workspace.opened().size();
        label->setFocus(Qt::TabFocusReason);
        QTest::keyClick(label, Qt::Key_Return);
        // Return opens exactly the one link reached, once.
        QTRY_COMPARE(m_workspace.opened().mid(before), QList<QUrl>{opens});
    }

    // Return presses the focused card or row as Space does.
    void returnPressesTheFocusedCardOrRow_data()
    {
        QTest::addColumn<int>("target");  // 0: a row, 1: the create card, 2: the custom-folder card
        QTest::addColumn<int>("key");
        QTest::newRow("row, Return") << 0 << int(Qt::Key_Return);
        QTest::newRow("row, Enter") << 0 << int(Qt::Key_Enter);
        QTest::newRow("create card") << 1 << int(Qt::Key_Return);
        QTest::newRow("custom-folder card") << 2 << int(Qt::Key_Return);
    }
    void returnPressesTheFocusedCardOrRow()
    {
        QFETCH(int, target);
        QFETCH(int, key);
        // The row's folder exists, so choosing it can commit and create its outbox.
        m_home->make(QStringLiteral("Vaults/One"));
        m_found = {candidate("~/Vaults/One", Source::Filesystem)};
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        // Picks the widget this row stands for: the first vault row, the create card, or the
        // custom-folder card.
        QWidget* widget = target == 0   ? static_cast<QWidget*>(view->rows().value(0))
                          : target == 1 ? view->createCard()
                                        : view->customFolderCard();
        widget->setFocus(Qt::TabFocusReason);
        QTest::keyClick(widget, Qt::Key(key));
        // Each target has its own result: a row commits and completes, the create card shows the
        // sheet, and the custom-folder card asks for one folder panel.
        switch (target) {
        case 0:
            QTRY_COMPARE(m_completions, 1);
            break;
        case 1:
            QTRY_VERIFY(view->isShowingCreateSheet());
            break;
        case 2:
            QTRY_COMPARE(m_chooser.panels().size(), 1);
            break;
        }
    }

    // At the size it opens with where the screen has room, the guide and the first vaults show
    // whole, and the rows end where the cards end; a row Tab reaches below the fold scrolls in.
    void theVaultsShowWholeAndFollowTheFocus()
    {
        // Six vaults, more than the smallest window can show at once.
        for (int i = 0; i < 6; ++i)
            m_found << candidate(QStringLiteral("/v/Vault %1").arg(i), Source::Filesystem);
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QWidget* window = m_controller->window();
        // The window's size hint stands for the size it opens with.
        window->resize(view->sizeHint());
        QCoreApplication::processEvents();
        const QList<VaultRow*> rows = view->rows();
        // A row is shown whole when its visible region covers its entire rectangle.
        for (VaultRow* row : rows.mid(0, 2))
            QCOMPARE(row->visibleRegion().boundingRect(), row->rect());
        // The right edge of a widget in the window's coordinates, so rows and cards in different
        // parents can be compared.
        const auto right = [window](QWidget* w) { return w->mapTo(window, QPoint(w->width(), 0)).x(); };
        QCOMPARE(right(rows[0]), right(view->createCard()));

        // At the minimum size the last row lies partly or wholly out of view.
        window->resize(WelcomeView::kMinimumWidth, WelcomeView::kMinimumHeight);
        QCoreApplication::processEvents();
        VaultRow* last = rows.last();
        QVERIFY(last->visibleRegion().boundingRect() != last->rect());
        // Tab focus on the clipped row scrolls it fully into view.
        last->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QCOMPARE(last->visibleRegion().boundingRect(), last->rect());
    }

    void nothingFoundShowsTheEmptyText()
    {
        // m_found stays empty, so the detection lands with no candidates.
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QCOMPARE(view->heading(), QString());
        QCOMPARE(view->emptyText(), QStringLiteral("No Obsidian vaults found on this computer."));
        // The two cards stay on offer when no vault is found.
        QVERIFY(view->createCard()->isVisibleTo(view));
        QVERIFY(view->customFolderCard()->isVisibleTo(view));
    }

    // Another vault starts without the folders scanned beside the last one; the vault in use, chosen
    // again, keeps them. At a first start the in-code defaults are nobody's choice and go too.
    void choosingARowCommitsTheVault_data()
    {
        QTest::addColumn<QString>("inUse");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("kept");
        // Each row gives the vault in the settings beforehand, whether they were saved to disk,
        // and whether the extra folders and remotes should survive the choice.
        QTest::newRow("another vault") << "~/Vaults/Old" << true << false;
        QTest::newRow("the vault in use") << "~/Vaults/Tilde" << true << true;
        // The home written out in full and a trailing slash still count as the same vault as
        // "~/Vaults/Tilde".
        QTest::newRow("the vault in use, written out") << "<home>/Vaults/Tilde/" << true << true;
        // The same path but never saved, so it is a first start and the extras go.
        QTest::newRow("first start") << "~/Vaults/Tilde" << false << false;
    }
    void choosingARowCommitsTheVault()
    {
        QFETCH(QString, inUse);
        QFETCH(bool, saved);
        QFETCH(bool, kept);
        const QStringList extras{QStringLiteral("~/workspace"), QStringLiteral("~/other")};
        AppSettings before;
        // Puts the real home path in place of "<home>" in the written-out row.
        before.vaultPath = QString(inUse).replace("<home>", m_home->path());
        before.additionalPaths = extras;
        before.remotesPath = QStringLiteral("~/mounts");
        m_settings->setSettings(before);
        // Writing the file makes these settings the user's own choice rather than in-code
        // defaults.
        if (saved)
            QVERIFY(m_settings->save().has_value());
        // The chosen vault's folder exists, so its "_outbox" can be made.
        m_home->make(QStringLiteral("Vaults/Tilde"));
        m_found = {candidate("~/Vaults/Tilde", Source::ObsidianRegistry)};
        // A shown name unlike the folder's name, so the test can tell which one gets stored.
        m_found[0].name = QStringLiteral("Shown Name");

        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        // One click on the row commits at once; no further confirmation is pressed.
        QTest::mouseClick(view->rows().first(), Qt::LeftButton);

        const AppSettings after = m_settings->settings();
        // The tilde path is stored expanded, and the name stored is the row's name, not the
        // folder's.
        QCOMPARE(after.vaultPath, home("Vaults/Tilde"));
        QCOMPARE(after.vaultName, QStringLiteral("Shown Name"));
        QCOMPARE(after.additionalPaths, kept ? extras : QStringList());
        QCOMPARE(after.remotesPath, kept ? std::optional(QStringLiteral("~/mounts")) : std::nullopt);
        // Committing a vault makes its outbox.
        QVERIFY(QFileInfo(home("Vaults/Tilde/_outbox")).isDir());
        // The file on disk must agree with memory: the same path and name, and the extras kept or
        // dropped alike.
        const QJsonObject file = savedSettings();
        QCOMPARE(file.value("vaultPath").toString(), home("Vaults/Tilde"));
        QCOMPARE(file.value("vaultName").toString(), QStringLiteral("Shown Name"));
        QCOMPARE(file.value("additionalPaths").toArray().size(), kept ? 2 : 0);
        QCOMPARE(file.contains("remotesPath"), kept);
        QCOMPARE(m_completions, 1);
        // A commit that succeeds closes the window and the controller lets it go.
        QVERIFY(m_controller->window() == nullptr);
    }

    void customFolder_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("chosen") << true;
        QTest::newRow("cancelled") << false;
    }
    void customFolder()
    {
        QFETCH(bool, confirmed);
        const QString folder = m_home->make(QStringLiteral("Work/Desk"));
        // Chosen rows answer with the folder; cancelled rows answer with nothing.
        m_chooser.answer(confirmed ? std::optional(folder) : std::nullopt);

        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QTest::mouseClick(view->customFolderCard(), Qt::LeftButton);
        // Exactly one panel, with the wording checked on the next lines.
        QCOMPARE(m_chooser.panels().size(), 1);
        QCOMPARE(m_chooser.panels()[0].prompt, QStringLiteral("Use this folder"));
        QCOMPARE(m_chooser.panels()[0].message, QStringLiteral("Choose the folder of your vault"));
        // Nothing is written on cancel: no outbox and no settings file.
        QCOMPARE(QFileInfo::exists(folder + "/_outbox"), confirmed);
        QCOMPARE(QFileInfo::exists(Paths::settingsFile()), confirmed);
        QCOMPARE(m_completions, confirmed ? 1 : 0);
        if (confirmed) {
            QCOMPARE(m_settings->settings().vaultPath, folder);
            // With no name given, the vault is named after the folder's last part.
            QCOMPARE(m_settings->settings().vaultName, QStringLiteral("Desk"));
        } else {
            // A cancelled panel leaves the welcome window open.
            QVERIFY(m_controller->window()->isVisible());
        }
    }

    // The chooser opens beside the vault in use, or at home: not in the process's working folder.
    void customFolderStartsNearTheVault_data()
    {
        QTest::addColumn<QString>("vault");
        QTest::addColumn<QString>("start");
        // The panel starts in the vault's parent folder.
        QTest::newRow("vault in a folder") << "Vaults/Plain"
                                           << "Vaults";
        // The vault's parent does not exist, so the panel falls back to the home.
        QTest::newRow("vault's parent gone") << "Gone/Plain"
                                             << "";
        QTest::newRow("no vault") << ""
                                  << "";
    }
    void customFolderStartsNearTheVault()
    {
        QFETCH(QString, vault);
        QFETCH(QString, start);
        // Only the first row makes its folder; in the "Gone" row neither the vault nor its parent
        // exists.
        if (vault.startsWith("Vaults"))
            m_home->make(vault);
        AppSettings settings;
        // The "no vault" row leaves the path empty.
        settings.vaultPath = vault.isEmpty() ? QString() : QStringLiteral("~/") + vault;
        m_settings->setSettings(settings);
        // The panel is cancelled; only the folder it started in matters here.
        m_chooser.answer(std::nullopt);

        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QTest::mouseClick(view->customFolderCard(), Qt::LeftButton);
        QCOMPARE(m_chooser.panels().size(), 1);
        // The expected start is the home itself, or the named folder below it.
        QCOMPARE(m_chooser.panels()[0].startFolder, start.isEmpty() ? m_home->path() : home(start));
    }

    // A vault in use that no search finds (no ".obsidian" in it) is still named.
    void theVaultInUseIsNamed_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("shown");
        // A saved vault that no search finds is named in a "Using" line, in the tilde form it was
        // saved in.
        QTest::newRow("not found") << true << false << "Using ~/Notes/Plain";
        QTest::newRow("found: its row names it") << true << true << "";
        // A path held only in memory, never saved, is not named.
        QTest::newRow("none chosen yet") << false << false << "";
    }
    void theVaultInUseIsNamed()
    {
        QFETCH(bool, saved);
        QFETCH(bool, found);
        QFETCH(QString, shown);
        m_home->make(QStringLiteral("Notes/Plain"));
        AppSettings settings;
        settings.vaultPath = QStringLiteral("~/Notes/Plain");
        m_settings->setSettings(settings);
        if (saved)
            QVERIFY(m_settings->save());
        if (found)
            m_found = {candidate("~/Notes/Plain", Source::Filesystem)};

        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QStringList named;
        // Only labels that would show count, so a hidden "Using" label does not match.
        for (const QLabel* label : view->findChildren<QLabel*>())
            if (label->isVisibleTo(view) && label->text().startsWith(QStringLiteral("Using ")))
                named << label->text();
        QCOMPARE(named, shown.isEmpty() ? QStringList() : QStringList{shown});
        // The empty text shows exactly when no candidate was found.
        QCOMPARE(view->emptyText().isEmpty(), found);
    }

    void footerButtonWritesTheSettings_data()
    {
        QTest::addColumn<bool>("settingsFileExists");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("button");
        // Without a settings file the window greets a first launch; with one, it reads as opened
        // from the menu.
        QTest::newRow("first launch") << false << "Pick a vault"
                                      << "Skip for now";
        QTest::newRow("from the menu") << true << "Your vault, or another one"
                                       << "Done";
    }
    void footerButtonWritesTheSettings()
    {
        QFETCH(bool, settingsFileExists);
        QFETCH(QString, heading);
        QFETCH(QString, button);
        // In the menu row the file is written before any change, so it exists when the window
        // opens.
        if (settingsFileExists)
            QVERIFY(m_settings->save().has_value());
        AppSettings inMemory = m_settings->settings();
        // Changed in memory after any save, so the file holds the old value until the footer
        // button writes.
        inMemory.vaultName = QStringLiteral("Held in memory");
        m_settings->setSettings(inMemory);
        m_found = {candidate("/v/One", Source::Filesystem)};

        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QCOMPARE(view->heading(), heading);
        QCOMPARE(test::shownText(view->footerButton()->text()), button);
        QTest::mouseClick(view->footerButton(), Qt::LeftButton);
        // The footer button writes the settings held in memory, including the changed name.
        QCOMPARE(savedSettings().value("vaultName").toString(), QStringLiteral("Held in memory"));
        QCOMPARE(m_completions, 1);
        QVERIFY(m_controller->window() == nullptr);
    }

    void closingKeepsTheWindowAndACompletionStartsAfresh()
    {
        m_found = {candidate("/v/One", Source::Filesystem)};
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QWidget* window = m_controller->window();
        // Closing the window hides it; the controller keeps the same window and view.
        window->close();
        m_controller->show();
        QCOMPARE(m_controller->window(), window);
        QCOMPARE(m_controller->view(), view);
        QCOMPARE(m_completions, 0);
        // A close completes nothing and writes no settings.
        QVERIFY(!QFileInfo::exists(Paths::settingsFile()));

        QTest::mouseClick(view->footerButton(), Qt::LeftButton);
        QCOMPARE(m_completions, 1);
        // After a completion, showing the window builds a new view, which loads and runs a new
        // detection.
        m_controller->show();
        QVERIFY(m_controller->view() != view);
        QVERIFY(m_controller->view()->isLoading());
        QCOMPARE(m_controller->view()->loadingText(), QStringLiteral("Looking for vaults on this computer\u2026"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->view()->isLoading(), 5000);
        // At least two detections: the first show and the one after the completion.
        QVERIFY(m_detections >= 2);
    }

    void aSettingsFileThatCannotBeWrittenKeepsTheWindowOpen_data()
    {
        QTest::addColumn<bool>("choosingARow");
        QTest::newRow("a vault chosen") << true;
        QTest::newRow("the footer button") << false;
    }
    void aSettingsFileThatCannotBeWrittenKeepsTheWindowOpen()
    {
        QFETCH(bool, choosingARow);
        m_home->make(QStringLiteral("Vaults/One"));
        m_found = {candidate("~/Vaults/One", Source::Filesystem)};
        // A folder where the file belongs: the write cannot replace it.
        QVERIFY(QDir().mkpath(Paths::settingsFile()));
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        // Clicks either the first row or the footer button, whichever the row asks for.
        QTest::mouseClick(choosingARow ? static_cast<QWidget*>(view->rows().first()) : view->footerButton(), Qt::LeftButton);

        QCOMPARE(m_completions, 0);
        QVERIFY(m_controller->window() && m_controller->window()->isVisible());
        // The window stays open and explains that saving failed.
        QVERIFY2(view->saveErrorText().startsWith(QStringLiteral("Not saved: ")), qPrintable(view->saveErrorText()));

        // Once the file can be written, the same choice goes through.
        QVERIFY(QDir(Paths::settingsFile()).removeRecursively());
        // The same view and the same click, now with the file free to be written.
        QTest::mouseClick(choosingARow ? static_cast<QWidget*>(view->rows().first()) : view->footerButton(), Qt::LeftButton);
        QCOMPARE(m_completions, 1);
        // The settings file is now a regular file, not the folder made earlier.
        QVERIFY(QFileInfo(Paths::settingsFile()).isFile());
    }

    void detectionRunsOneAtATimeOnAThreadOfItsOwn()
    {
        // Shared, so the detector lambda holds its own reference to the flag while it runs on the
        // detection's thread.
        const auto release = std::make_shared<std::atomic<bool>>(false);
        // Whatever happens below, the held detection ends before the test does.
        const auto letGo = qScopeGuard([&] {
            *release = true;
            (void)QTest::qWaitFor([this] { return !m_detection.isRunning(); }, 10'000);
        });
        m_found = {candidate("/v/One", Source::Filesystem)};
        // This detector counts its call, then holds until the flag is set before handing back
        // m_found.
        m_controller->setDetector([this, release] {
            ++m_detections;
            while (!*release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return m_found;
        });
        m_controller->show();
        // Waits until the held detection has actually started.
        QTRY_COMPARE(m_detections.load(), 1);
        // Showing the window again and again while detection hangs starts nothing more, and keeps
        // the shared pool (where capture copies run) free.
        for (int i = 0; i < 8; ++i) {
            m_controller->window()->close();
            m_controller->show();
        }
        // Still one detection in spite of the eight further shows.
        QCOMPARE(m_detections.load(), 1);
        // The held detection would keep a pool thread busy for good; a pool thread that Qt's own
        // image work used a moment ago is counted active until it has stood down.
        QTRY_COMPARE_WITH_TIMEOUT(ThreadPool::shared().activeThreadCount(), 0, 5000);
        // The view keeps loading while the detection is held.
        QVERIFY(m_controller->view()->isLoading());

        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!m_controller->view()->isLoading(), 5000);
        // Once released, the held detection's result reaches the view.
        QCOMPARE(m_controller->view()->candidates(), m_found);
    }

    void lastOpenedIsAnAbbreviatedDate_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("text");
        // The same day shortened after each locale's own habit.
        QTest::newRow("English") << QLocale(QLocale::English, QLocale::UnitedStates) << "Feb 3, 2026";
        QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany) << "3. Feb. 2026";
    }
    void lastOpenedIsAnAbbreviatedDate()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, text);
        // The locale is passed in, so the result does not depend on the system locale.
        QCOMPARE(VaultRow::abbreviatedDate(QDate(2026, 2, 3), locale), text);
    }

    void picturesOfTheWindow_data()
    {
        QTest::addColumn<test::Shade>("shade");
        QTest::addColumn<int>("scale");
        QTest::newRow("light") << test::Shade::Light << 1;
        QTest::newRow("light, scale 2") << test::Shade::Light << 2;
        QTest::newRow("dark") << test::Shade::Dark << 1;
        QTest::newRow("dark, scale 2") << test::Shade::Dark << 2;
    }
    void picturesOfTheWindow()
    {
        QFETCH(test::Shade, shade);
        QFETCH(int, scale);
        // The light or dark palette holds for this test only.
        const test::ShadeScope palette(shade);
        // The registry vault's folder and outbox exist, as a real vault's would.
        m_home->make(QStringLiteral("Vaults/Work/_outbox"));
        m_found = {candidate("~/Vaults/Work", Source::ObsidianRegistry, true, true, QDateTime(QDate(2026, 2, 3), QTime(12, 0))),
            candidate("/v/Searched", Source::Filesystem)};
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QWidget* window = m_controller->window();
        // Whatever the screen, the window opens at no less than its minimum size.
        QVERIFY(window->width() >= WelcomeView::kMinimumWidth && window->height() >= WelcomeView::kMinimumHeight);
        // The size it opens with on a screen that has room for it.
        window->resize(WelcomeView::kWidth, WelcomeView::kHeight);
        QCoreApplication::processEvents();
        // The file name carries the shade and the scale, so the four rows write four pictures.
        const QString path = test::screenshotFolder() + u'/' + test::screenshotName(QStringLiteral("welcome"), shade, scale);
        QVERIFY2(test::writePng(window, path, scale), qPrintable(path));
        // Opens the create sheet, so it can be pictured as well.
        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        QVERIFY(view->createSheet());
        const QString sheet
            = test::screenshotFolder() + u'/' + test::screenshotName(QStringLiteral("welcome-create-vault"), shade, scale);
        QVERIFY2(test::writePng(view->createSheet(), sheet, scale), qPrintable(sheet));
    }

    // On a first launch the two cards are the ways on beside the rows: they show without
    // scrolling however many vaults are listed, at the size the window opens with and on a
    // 1080p screen at 150 % (1280 × 720 with a panel, the window bound to nine tenths of it).
    void theCardsShowWithoutScrolling_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("default size") << QSize(WelcomeView::kWidth, WelcomeView::kHeight);
        // A 720-pixel-high screen less a 32-pixel panel, times nine tenths: (720 − 32) × 0.9 =
        // 619.2, kept as 619.
        QTest::newRow("1080p at 150 %") << QSize(WelcomeView::kWidth, int((720 - 32) * 0.9));
        QTest::newRow("smallest") << QSize(WelcomeView::kMinimumWidth, WelcomeView::kMinimumHeight);
    }

    void theCardsShowWithoutScrolling()
    {
        QFETCH(QSize, size);
        // Six vaults, enough that the rows alone would push the cards out of view.
        for (int i = 0; i < 6; ++i)
            m_found << candidate(QStringLiteral("/v/Vault %1").arg(i), Source::Filesystem);
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QWidget* window = m_controller->window();
        window->resize(size);
        QCoreApplication::processEvents();
        const QList<QAbstractButton*> cards{view->createCard(), view->customFolderCard()};
        for (QAbstractButton* card : cards) {
            QVERIFY(card->isVisible());
            // Each card is visible whole and lies entirely within the window.
            QCOMPARE(card->visibleRegion().boundingRect(), card->rect());
            QVERIFY(window->rect().contains(QRect(card->mapTo(window, QPoint()), card->size())));
        }
    }

    // The guide names the keys as the desktop's latest answer does: the command-line actions until
    // it has answered, its own names once it holds them, the actions again once it lets them go.
    void theGuideNamesTheKeysTheDesktopHolds()
    {
        // Empty names stand for a desktop that has not answered yet.
        m_keyNames.set(QString(), QString());
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        // Gathers the two guide lines and keeps what follows their last ". ", the part that names
        // the key.
        const auto shown = [view] {
            QStringList texts;
            for (const QLabel* label : view->findChildren<QLabel*>())
                if (label->text().contains(QLatin1String("starts it."))
                    || label->text().startsWith(QLatin1String("Search Vault")))
                    texts.append(label->text().section(QLatin1String(". "), -1));
            return texts;
        };
        QCOMPARE(shown(), (QStringList{"harkwell --record starts it.", "Search Vault… (harkwell --search)"}));
        // The first name is the search key and the second the record key, as the expected texts
        // show.
        m_keyNames.set("Shift+Logo+V", "Ctrl+Alt+Logo+R");
        QCOMPARE(shown(), (QStringList{"Ctrl+Alt+Logo+R starts it.", "Search Vault… (Shift+Logo+V)"}));
        // The record key is let go while the search key is kept; only the record line goes back to
        // its command-line action.
        m_keyNames.set("Shift+Logo+V", QString());
        QCOMPARE(shown(), (QStringList{"harkwell --record starts it.", "Search Vault… (Shift+Logo+V)"}));
        // The key names live as long as the test object, so they are cleared for the tests that
        // follow.
        m_keyNames.set(QString(), QString());
    }

    // The guide's symbols are drawn in the app's accent, the brand colour the window is given.
    void theGuideSymbolsTakeTheAccent()
    {
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        // The accent is the brand magenta adjusted by Contrast to stand out against the window's
        // background as a graphic.
        const QColor accent
            = Contrast::readable(QColor(Qt::magenta), view->palette().color(QPalette::Window), Contrast::kGraphic);
        int symbols = 0;
        for (const QLabel* label : view->findChildren<QLabel*>()) {
            // Only the record symbol is checked, and the test expects exactly one.
            if (!label->objectName().startsWith(QStringLiteral("symbol:record.circle")))
                continue;
            ++symbols;
            const QImage image = label->pixmap().toImage();
            int inAccent = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixelColor(x, y).alpha() > 200)
                        inAccent += std::abs(image.pixelColor(x, y).hue() - accent.hue()) <= 4 ? 1 : -1000;
            QVERIFY2(inAccent > 0, qPrintable(label->objectName()));
        }
        QCOMPARE(symbols, 1);
    }

    // Alt and a letter reach the window's actions, and in the sheet each field by its label.
    void accessKeysReachTheActions()
    {
        m_found = {candidate("/v/One", Source::Filesystem)};
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QWidget* window = m_controller->window();
        // Every one of these texts must have an access key, and no two texts may share one.
        QCOMPARE(test::withoutAccessKey(window, {"Create a new vault", "Use a custom folder", "Skip for now"}), QStringList());
        QCOMPARE(test::sharedAccessKeys(window), QStringList());
        // The window must be active before Alt+C reaches it.
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        // Alt+C is expected to reach the create card.
        QTest::keyClick(window, Qt::Key_C, Qt::AltModifier);
        QTRY_VERIFY(view->isShowingCreateSheet());

        CreateVaultSheet* sheet = view->createSheet();
        QCOMPARE(test::withoutAccessKey(sheet, {"Parent folder:", "Vault name:", "Choose\u2026",
                                                   "Write CLAUDE.md stub for nookwise compatibility", "Cancel", "Create"}),
            QStringList());
        QCOMPARE(test::sharedAccessKeys(sheet), QStringList());
        // Each field has a label that says what it holds, standing for it.
        QStringList labelled;
        // Pairs each label with the line edit it is a buddy of; labels without such a buddy are
        // left out.
        for (const QLabel* label : sheet->findChildren<QLabel*>())
            if (auto* field = qobject_cast<QLineEdit*>(label->buddy()))
                labelled << test::shownText(label->text()) + QStringLiteral(" ") + field->text();
        // The sheet opens with Documents under the home as the parent and "MyVault" as the name.
        QCOMPARE(labelled, (QStringList{"Parent folder: " + m_home->path() + "/Documents", "Vault name: MyVault"}));
    }

    // At the larger sizes desktops set their font to, the sheet's texts stay whole.
    void theSheetsTextsAreWholeAtLargerFonts_data()
    {
        QTest::addColumn<qreal>("points");
        QTest::newRow("11 pt") << 11.0;
        QTest::newRow("12 pt") << 12.0;
    }
    void theSheetsTextsAreWholeAtLargerFonts()
    {
        QFETCH(qreal, points);
        // The font is set for the whole application, so it is kept here to be restored afterwards.
        const QFont before = QApplication::font();
        QFont larger = before;
        larger.setPointSizeF(points);
        QApplication::setFont(larger);
        // Restores the font even when a check below fails and returns early.
        const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        CreateVaultSheet* sheet = view->createSheet();
        QVERIFY(sheet && sheet->isVisible());
        for (QAbstractButton* control : sheet->findChildren<QAbstractButton*>())
            QVERIFY2(control->width() >= control->sizeHint().width(), qPrintable(control->text()));
    }

    void theSheetStartsFromItsInitialValues()
    {
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        CreateVaultSheet* sheet = view->createSheet();
        QVERIFY(sheet && sheet->isVisible());
        // The sheet blocks its own window only, not the whole application.
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        // The default parent is shown even though Documents does not exist; the test checks below
        // that cancelling does not create it.
        QCOMPARE(sheet->parentDir(), m_home->path() + "/Documents");
        QCOMPARE(sheet->vaultName(), QStringLiteral("MyVault"));
        QVERIFY(sheet->writeClaudeMd());
        QCOMPARE(sheet->error(), QString());

        // A change made before cancelling must not carry over to the next time the sheet opens.
        sheet->nameField()->setText(QStringLiteral("Changed"));
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        QVERIFY(!view->isShowingCreateSheet());
        QVERIFY(!QFileInfo::exists(m_home->path() + "/Documents"));
        QVERIFY(!QFileInfo::exists(Paths::settingsFile()));

        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        // The sheet opened again starts from its initial values.
        QCOMPARE(view->createSheet()->vaultName(), QStringLiteral("MyVault"));
    }

    void theSheetCreatesAndCommitsTheVault()
    {
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        CreateVaultSheet* sheet = view->createSheet();

        // A name of blanks only leaves Create disabled.
        sheet->nameField()->setText(QStringLiteral("   "));
        QVERIFY(!sheet->createButton()->isEnabled());
        sheet->parentField()->setText(QStringLiteral("~/Vaults"));
        // Blanks and tabs around the name are trimmed: " \tNotes  " creates "Notes".
        sheet->nameField()->setText(QStringLiteral(" \tNotes  "));
        // With the switch off, no CLAUDE.md is written.
        sheet->claudeMdSwitch()->setChecked(false);
        QVERIFY(sheet->createButton()->isEnabled());
        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);

        // The parent typed with "~" is expanded against the home.
        const QString vault = home("Vaults/Notes");
        QVERIFY(QFileInfo(vault + "/_outbox").isDir());
        QVERIFY(!QFileInfo::exists(vault + "/CLAUDE.md"));
        QCOMPARE(m_settings->settings().vaultPath, vault);
        QCOMPARE(m_settings->settings().vaultName, QStringLiteral("Notes"));
        QCOMPARE(savedSettings().value("vaultPath").toString(), vault);
        QCOMPARE(m_completions, 1);
    }

    void theSheetShowsAFailureAndStaysOpen()
    {
        // The default name "MyVault" is already taken in the default parent.
        m_home->make(QStringLiteral("Documents/MyVault"));
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        CreateVaultSheet* sheet = view->createSheet();
        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);

        QCOMPARE(sheet->error(), QStringLiteral("A folder named 'MyVault' already exists at %1/Documents").arg(m_home->path()));
        QVERIFY(view->isShowingCreateSheet() && sheet->isVisible());
        // The whole reason is in sight, on as many lines as it takes.
        QLabel* reason = nullptr;
        for (QLabel* label : sheet->findChildren<QLabel*>())
            if (label->text() == sheet->error())
                reason = label;
        QVERIFY(reason);
        QCoreApplication::processEvents();
        // The label must be at least as tall as the wrapped text needs at its width, so no line of
        // the reason is cut off.
        QVERIFY2(reason->height() >= reason->heightForWidth(reason->width()),
            qPrintable(
                QStringLiteral("%1 px high, needs %2").arg(reason->height()).arg(reason->heightForWidth(reason->width()))));
        QCOMPARE(m_completions, 0);
        // A failed creation completes nothing and writes no settings.
        QVERIFY(!QFileInfo::exists(Paths::settingsFile()));

        // Corrected input goes through.
        sheet->nameField()->setText(QStringLiteral("Second"));
        QTest::mouseClick(sheet->createButton(), Qt::LeftButton);
        // The stub switch is still on by default, so the second attempt writes CLAUDE.md.
        QVERIFY(QFileInfo::exists(home("Documents/Second/CLAUDE.md")));
        QCOMPARE(m_completions, 1);
    }

    void chooseOpensThePanelInTheTypedParent()
    {
        const QString vaults = m_home->make(QStringLiteral("Vaults"));
        const QString picked = m_home->make(QStringLiteral("Picked"));
        // The next panel returns the Picked folder.
        m_chooser.answer(picked);
        WelcomeView* view = showAndLoad();
        QVERIFY(view);
        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        CreateVaultSheet* sheet = view->createSheet();
        sheet->parentField()->setText(QStringLiteral("~/Vaults"));
        QTest::mouseClick(sheet->chooseButton(), Qt::LeftButton);
        // The panel starts in the parent typed in the field, with "~" expanded.
        QCOMPARE(m_chooser.panels().last().startFolder, vaults);
        QCOMPARE(m_chooser.panels().last().prompt, QStringLiteral("Choose"));
        // The folder picked replaces the parent field.
        QCOMPARE(sheet->parentDir(), picked);

        QTest::mouseClick(sheet->chooseButton(), Qt::LeftButton);  // cancelled: unchanged
        QCOMPARE(sheet->parentDir(), picked);
    }
};

QTEST_MAIN(WelcomeWindowTest)
#include "tst_welcome_window.moc"
