// The settings window: one window kept for the run, edits that wait for Save, Save's order, and
// each tab's controls with what they show and what they save.

#include "SettingsFixture.h"
#include "support/AccessKeyCheck.h"
#include "support/AccessibleNames.h"
#include "support/SharedPoolHold.h"
#include "support/ShownTexts.h"
#include "support/SlowMount.h"

#include "platform/defaults/Defaults.h"
#include "platform/files/FileHelper.h"
#include "platform/filesystem/MountAwareFileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"
#include "settings/FormSection.h"
#include "settings/NumberField.h"
#include "settings/ServiceAddress.h"
#include "settings/SettingsDialog.h"
#include "settings/SettingsWindowController.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cerrno>

using namespace harkwell;
using namespace harkwell::test;

namespace {

void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

QColor textColour(QLabel* label) { return label->palette().color(QPalette::WindowText); }

void showTab(SettingsView& view, const QString& label)
{
    for (int i = 0; i < view.tabs()->count(); ++i) {
        if (view.tabs()->tabText(i) == label)
            view.tabs()->setCurrentIndex(i);
    }
}

QString tabText(SettingsView& view) { return view.tabs()->tabText(view.tabs()->currentIndex()); }

}  // namespace

class SettingsWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SettingsFixture> f;

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void init() { f = std::make_unique<SettingsFixture>(); }
    void cleanup() { f.reset(); }

    // The window closed before the pool has said which shell runs the after-transcript command: the
    // answer reaches no one, rather than a window that is gone.
    void theShellFoundAfterTheWindowClosedReachesNoOne()
    {
        test::SharedPoolHold hold;
        {
            SettingsView view(f->services());
            view.show();
        }
        hold.release();
        QVERIFY(ThreadPool::shared().waitForDone(30'000));
        QCoreApplication::processEvents();
    }

    // A quit from the tray with changes unsaved asks about them, but never asks the desktop to
    // activate the window on its way out (GNOME, given no token, announces it as "ready").
    void aQuitAsksNoActivationOfTheWindowGoingAway()
    {
        SettingsWindowController settings(f->services());
        settings.show();
        QDialog* window = settings.window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        f->home.make(QStringLiteral("Elsewhere"));
        typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
        QTRY_VERIFY(settings.view()->saveButton()->isEnabled());
        QVERIFY(settings.hasUnsavedEdits());
        QWidget elsewhere;  // the panel the quit came from
        elsewhere.show();
        elsewhere.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
        QList<QWindow*> activated;
        const auto watching
            = connect(qApp, &QGuiApplication::focusWindowChanged, this, [&](QWindow* focused) { activated << focused; });
        QList<QWindow*> beforeTheAnswer;
        QuestionAnswer answering("Cancel", [&](QMessageBox*) { beforeTheAnswer = activated; });
        settings.quitWhenLeft([] {}, [](const QString&) {});
        disconnect(watching);
        QVERIFY(!answering.asked.isEmpty());
        QVERIFY(!beforeTheAnswer.contains(window->windowHandle()));
    }

    // The question before edits are thrown away speaks of what the user did: closing the window, or
    // quitting harkwell (the tray's Quit, `harkwell --quit`), also when the quit comes while it asks
    // about the close.
    void theQuestionSaysWhatLeavingDoes_data()
    {
        QTest::addColumn<bool>("closed");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<QString>("says");
        const QString closing = QStringLiteral("Closing the window without saving throws them away.");
        const QString quitting = QStringLiteral("Quitting harkwell without saving throws them away.");
        QTest::newRow("the window closed") << true << false << closing;
        QTest::newRow("a quit") << false << true << quitting;
        QTest::newRow("a quit while asked about the close") << true << true << quitting;
    }
    void theQuestionSaysWhatLeavingDoes()
    {
        QFETCH(bool, closed);
        QFETCH(bool, quit);
        QFETCH(QString, says);
        SettingsWindowController settings(f->services());
        settings.show();
        QDialog* window = settings.window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        f->home.make(QStringLiteral("Elsewhere"));
        typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
        QTRY_VERIFY(settings.view()->saveButton()->isEnabled());
        QString said;
        QuestionAnswer answering("Cancel", [&](QMessageBox* question) {
            if (closed && quit)
                settings.quitWhenLeft([] {}, [](const QString&) {});
            said = question->informativeText();
        });
        if (closed)
            QTest::keyClick(window, Qt::Key_Escape);
        else
            settings.quitWhenLeft([] {}, [](const QString&) {});
        QVERIFY(!answering.asked.isEmpty());
        QCOMPARE(said, says);
    }

    // A screen reader names every control of every tab and around them by its visible label, a
    // drop-down never only by what it holds, and hears whether a check box is on.
    void everyControlIsNamedByItsLabel()
    {
        SettingsView& view = f->view();
        view.show();
        QStringList unnamed;
        for (int i = 0; i < view.tabs()->count(); ++i) {
            view.tabs()->setCurrentIndex(i);
            for (const QString& control : unnamedControls(&view))
                unnamed << view.tabs()->tabText(i) + QStringLiteral(": ") + control;
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u'\n')));
    }

    // Every tab, with a fresh install's Voice Memos entry, a folder gone and a folder closed to
    // the user: nothing on screen names what only a Mac has.
    void noTabSpeaksOfAMac()
    {
        const QString gone = f->home.path() + QStringLiteral("/Gone");
        const QString closed = f->home.make(QStringLiteral("Closed"));
        f->files.denyListing(closed, EACCES);
        f->store([&](AppSettings& s) {
            s.watchedFoldersRaw = QList<WatchedFolder>{
                WatchedFolder::defaultVoiceMemos(true), WatchedFolder::generic(gone), WatchedFolder::generic(closed)};
        });
        f->microphone.setAuthorization(MicrophoneAuthorization::Authorized);
        SettingsWindowController controller(f->services());
        controller.show();
        QTabWidget* tabs = controller.view()->tabs();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QCoreApplication::processEvents();
            const QStringList said = shownTexts(controller.window());
            QVERIFY2(macWords(said).isEmpty(), qPrintable(tabs->tabText(i) + ": " + macWords(said).join(" | ")));
        }
    }

    // Save, the default button, is drawn apart when it has the focus.
    void aFocusedSaveIsDrawnApart()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        QPushButton* save = controller.view()->saveButton();
        QVERIFY(save->isDefault());
        save->clearFocus();
        const QImage unfocused = save->grab().toImage();
        save->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(save->hasFocus());
        QVERIFY(save->grab().toImage() != unfocused);
    }

    // Ctrl+Tab turns the page from a field and leaves the focus, drawn, on the tab bar.
    void ctrlTabLeavesADrawnFocusOnTheTabs()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        QTabWidget* tabs = controller.view()->tabs();
        auto* field = tabs->currentWidget()->findChild<QLineEdit*>();
        QVERIFY(field);
        field->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(tabs->currentIndex(), 1);
        QCOMPARE(QApplication::focusWidget(), tabs->tabBar());
        const QImage focused = tabs->tabBar()->grab().toImage();
        tabs->tabBar()->clearFocus();
        QVERIFY(tabs->tabBar()->grab().toImage() != focused);
        tabs->tabBar()->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(tabs->tabBar(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(QApplication::focusWidget(), tabs->tabBar());
    }

    void theWindowIsBuiltOnceAndKeepsItsTab()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("harkwell Settings"));
        QCOMPARE(controller.view()->tabs()->tabText(controller.view()->tabs()->currentIndex()), QStringLiteral("General"));
        QStringList labels;
        for (int i = 0; i < controller.view()->tabs()->count(); ++i)
            labels << controller.view()->tabs()->tabText(i);
        QCOMPARE(labels, (QStringList{"General", "Paths", "Scanning", "Files", "Captures", "Recording", "Notify"}));

        showTab(*controller.view(), "Paths");
        window->close();
        QVERIFY(!window->isVisible());
        // Meanwhile the stored settings change; with nothing edited, the window shows them.
        f->store([](AppSettings& s) { s.vaultName = QStringLiteral("Renamed"); });
        controller.show();

        QCOMPARE(controller.window(), window);
        QCOMPARE(field<QLineEdit>(window, "vaultName")->text(), QStringLiteral("Renamed"));
        QCOMPARE(controller.view()->tabs()->tabText(controller.view()->tabs()->currentIndex()), QStringLiteral("Paths"));
        QVERIFY(!QFile::exists(Paths::settingsFile()));
    }

    // Alt and a letter reach Save and Cancel from any tab, and no two controls of a page share one.
    void accessKeysAreUniqueOnEveryTab()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        QTabWidget* tabs = controller.view()->tabs();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QCOMPARE(test::sharedAccessKeys(window), QStringList());
            QCOMPARE(test::withoutAccessKey(window, {"Save", "Cancel"}), QStringList());
        }
        f->home.make(QStringLiteral("Elsewhere"));
        typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
        QTRY_VERIFY(controller.view()->saveButton()->isEnabled());  // once the folder is seen to be there
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        QTest::keyClick(window, Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(f->settings->settings().vaultPath, QStringLiteral("~/Elsewhere"));
    }

    // Leaving the window never keeps an edit out of sight, to be written by a later Save: Escape,
    // the close button and Cancel ask, and the answer decides.
    void leavingWithAnEditAsks_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shownAgain");
        QTest::newRow("Escape, discard") << "escape"
                                         << "Discard" << false << "~/Vault"
                                         << "~/Vault";
        QTest::newRow("close button, discard") << "close"
                                               << "Discard" << false << "~/Vault"
                                               << "~/Vault";
        QTest::newRow("Cancel button, save") << "cancel"
                                             << "Save" << false << "~/Elsewhere"
                                             << "~/Elsewhere";
        QTest::newRow("Escape, stay") << "escape"
                                      << "Cancel" << true << "~/Vault"
                                      << "~/Elsewhere";
    }

    void leavingWithAnEditAsks()
    {
        QFETCH(QString, how);
        QFETCH(QString, answer);
        QFETCH(bool, open);
        QFETCH(QString, stored);
        QFETCH(QString, shownAgain);
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        f->home.make(QStringLiteral("Elsewhere"));
        typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
        QTRY_VERIFY(controller.view()->saveButton()->isEnabled());  // once the folder is seen to be there

        QString asked;
        QString askedTitle;
        QStringList askedKeys{"not asked"};
        QTimer answering;
        connect(&answering, &QTimer::timeout, this, [&] {
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!question)
                return;
            answering.stop();
            asked = question->text();
            askedTitle = question->windowTitle();
            // Each answer has its own access key.
            askedKeys = test::withoutAccessKey(question, {"Save", "Discard", "Cancel"}) + test::sharedAccessKeys(question);
            for (QAbstractButton* b : question->buttons())
                if (test::shownText(b->text()) == answer)
                    b->click();
        });
        answering.start(10);
        if (how == "escape")
            QTest::keyClick(window, Qt::Key_Escape);
        else if (how == "close")
            window->close();
        else
            button(window, "Cancel")->click();

        QCOMPARE(asked, QStringLiteral("Save your changes to the settings?"));
        // A title of its own: a window manager numbers two windows of one title ("… <2>").
        QCOMPARE(askedTitle, QStringLiteral("Unsaved Changes"));
        QVERIFY(askedTitle != window->windowTitle());
        QCOMPARE(askedKeys, QStringList());
        QCOMPARE(window->isVisible(), open);
        QCOMPARE(f->settings->settings().vaultPath, stored);
        controller.show();
        QCOMPARE(field<QLineEdit>(window, "vaultPath")->text(), shownAgain);
    }

    void savedGoesOnceTheFormDiffersFromTheFile_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::newRow("a text field") << "name";
        // The folder rows are made anew each time their tab shows, after the window was built.
        QTest::newRow("a watched folder switched off") << "folder";
    }
    void savedGoesOnceTheFormDiffersFromTheFile()
    {
        QFETCH(QString, edit);
        const WatchedFolder calls = WatchedFolder::generic(QStringLiteral("~/Calls"));
        f->store([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{calls}; });
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        button(window, "Save")->click();
        QLabel* saved = field<QLabel>(window, "saved");
        QVERIFY(saved->isVisible());
        if (edit == "name") {
            typeInto(field<QLineEdit>(window, "vaultName"), "Other");
        } else {
            showTab(*controller.view(), "Captures");
            auto* folder = window->findChild<QWidget*>("folder:" + calls.id);
            QVERIFY(folder);
            folder->findChild<QCheckBox*>()->click();
        }
        QVERIFY(controller.view()->hasEdits());
        QTRY_VERIFY_WITH_TIMEOUT(!saved->isVisible(), 2000);
        QVERIFY(!isShown(button(window, "Restart to apply")));
    }

    void saveKeepsWhatWasStoredMeanwhile()
    {
        f->store([](AppSettings& s) {
            s.additionalPaths = QStringList{"~/workspace"};
            s.remotesPath = QStringLiteral("~/workspace/remotes");
        });
        SettingsWindowController controller(f->services());
        controller.show();
        SettingsView& view = *controller.view();
        typeInto(field<QLineEdit>(&view, "vaultName"), "Typed");
        // The welcome window commits another vault while this window is open.
        f->store([](AppSettings& s) {
            s.vaultPath = QStringLiteral("~/Chosen");
            s.vaultName = QStringLiteral("Chosen");
            s.additionalPaths.clear();
            s.remotesPath.reset();
        });
        showTab(view, "Notify");
        field<QCheckBox>(&view, "notifyVoiceMemoSent")->click();
        button(&view, "Save")->click();

        const QJsonObject saved = f->settingsFile();
        QCOMPARE(saved.value("vaultPath").toString(), QStringLiteral("~/Chosen"));
        QCOMPARE(saved.value("vaultName").toString(), QStringLiteral("Typed"));  // the user's own edit wins
        QCOMPARE(saved.value("additionalPaths"), QJsonValue(QJsonArray{}));
        QVERIFY(!saved.contains("remotesPath"));
        QCOMPARE(saved.value("notifyVoiceMemoSent"), QJsonValue(false));
        // The window now shows what is stored, and a second Save changes nothing of it.
        QCOMPARE(field<QLineEdit>(&view, "vaultPath")->text(), QStringLiteral("~/Chosen"));
        QVERIFY(!view.hasEdits());
        button(&view, "Save")->click();
        QCOMPARE(f->settingsFile().value("vaultPath").toString(), QStringLiteral("~/Chosen"));

        // Without edits, showing the window again takes up what was stored meanwhile.
        controller.window()->close();
        f->store([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Third"); });
        controller.show();
        QCOMPARE(field<QLineEdit>(&view, "vaultPath")->text(), QStringLiteral("~/Third"));
        QCOMPARE(tabText(view), QStringLiteral("Notify"));
    }

    void returnInAFieldSaves()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QLineEdit* name = field<QLineEdit>(controller.window(), "vaultName");
        typeInto(name, "Notes");
        QTest::keyClick(name, Qt::Key_Return);
        QCOMPARE(f->settingsFile().value("vaultName").toString(), QStringLiteral("Notes"));
    }

    void saveWritesTheFileThenAppliesInOrder_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("idle") << false << QStringList{"capture", "quickKey"};
        QTest::newRow("recording") << true << QStringList{"echo", "capture", "quickKey"};
    }
    void saveWritesTheFileThenAppliesInOrder()
    {
        QFETCH(bool, recording);
        QFETCH(QStringList, calls);
        f->recordingActive = recording;
        SettingsView& view = f->view();
        QStringList fileAtEachCall;
        f->appCalls.clear();
        QLabel* saved = field<QLabel>(&view, "saved");
        QVERIFY(!isShown(saved));
        typeInto(field<QLineEdit>(&view, "vaultName"), "Notes");
        QCOMPARE(f->settings->settings().vaultName, QStringLiteral("Ivander"));
        // One setting that waits for the next start: Save offers the restart.
        showTab(view, "Scanning");
        typeInto(field<NumberField>(&view, "refreshInterval"), "120");

        button(&view, "Save")->click();

        QCOMPARE(f->appCalls, calls);
        QCOMPARE(f->settings->settings().vaultName, QStringLiteral("Notes"));
        QCOMPARE(f->settingsFile().value("vaultName").toString(), QStringLiteral("Notes"));
        QVERIFY(view.saved());
        QCOMPARE(saved->text(), QStringLiteral("Saved."));
        QVERIFY(isShown(saved));
        // A Save that changes nothing applies nothing: the capture pipeline goes on as it runs.
        f->appCalls.clear();
        button(&view, "Save")->click();
        QCOMPARE(f->appCalls, QStringList());
        QVERIFY(isShown(button(&view, "Restart to apply")));
        button(&view, "Restart to apply")->click();
        QCOMPARE(f->appCalls.last(), QStringLiteral("relaunch:Some settings only take effect when harkwell starts."));
    }

    // "Restart to apply" is offered only while a saved setting waits for the next start (the
    // refresh interval, which the vault's listing takes when harkwell starts), and again when the
    // window is opened again; a vault or a name saved is in effect at once and asks for none.
    void aRestartIsOfferedOnlyForWhatWaitsForAStart_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("offered");
        QTest::newRow("the vault") << "General"
                                   << "vaultPath"
                                   << "~/Elsewhere" << false;
        QTest::newRow("the vault's name") << "General"
                                          << "vaultName"
                                          << "Notes" << false;
        QTest::newRow("the refresh interval") << "Scanning"
                                              << "refreshInterval"
                                              << "120" << true;
    }
    void aRestartIsOfferedOnlyForWhatWaitsForAStart()
    {
        QFETCH(QString, tab);
        QFETCH(QString, name);
        QFETCH(QString, typed);
        QFETCH(bool, offered);
        f->home.make(QStringLiteral("Elsewhere"));
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        showTab(*controller.view(), tab);
        typeInto(field<QLineEdit>(window, name), typed);
        QTRY_VERIFY(controller.view()->saveButton()->isEnabled());
        button(window, "Save")->click();
        QVERIFY(controller.view()->saved());
        QCOMPARE(isShown(button(window, "Restart to apply")), offered);
        window->close();
        controller.show();
        QCOMPARE(isShown(button(window, "Restart to apply")), offered);
        // Set back as it was at the start, nothing waits any more.
        if (offered) {
            showTab(*controller.view(), tab);
            typeInto(field<QLineEdit>(window, name), "60");
            button(window, "Save")->click();
            QVERIFY(!isShown(button(window, "Restart to apply")));
        }
    }

    void aSettingsFileThatCannotBeWrittenIsNotReportedAsSaved()
    {
        SettingsView& view = f->view();
        // A folder where the file belongs: the write cannot replace it.
        QVERIFY(QDir().mkpath(Paths::settingsFile()));
        button(&view, "Save")->click();
        QLabel* saved = field<QLabel>(&view, "saved");
        QVERIFY2(saved->text().startsWith(QStringLiteral("Not saved: ")), qPrintable(saved->text()));
        QCOMPARE(textColour(saved), FormSection::colour(FormSection::Tone::Error, saved->palette()));
        QVERIFY(!isShown(button(&view, "Restart to apply")));
        // The running services still pick up what is in effect now.
        QCOMPARE(f->appCalls, (QStringList{"capture", "quickKey"}));
    }

    void generalTabUpdatesAndLoginActAtOnce()
    {
        SettingsView& view = f->view();
        QVERIFY(button(&view, "harkwell for Linux on harkwell.example"));
        button(&view, "Setup guide, step by step")->click();
        QTRY_COMPARE(f->workspace.opened(), QList<QUrl>{QUrl("https://mirelon.example/en/onboarding/")});

        // No update feed is fetched here: nothing offers to check one.
        QVERIFY(!button(&view, "Check for updates automatically"));
        QVERIFY(!button(&view, "Check for Updates…"));
        QVERIFY(shownTexts(&view).contains(
            QStringLiteral("New versions come from harkwell.example through the package harkwell was installed from; harkwell "
                           "itself fetches none.")));

        auto* login = qobject_cast<QCheckBox*>(button(&view, "Start harkwell at login"));
        QLabel* error = field<QLabel>(&view, "loginItemError");
        f->loginFailure = QStringLiteral("The autostart folder is read-only.");
        login->click();
        QCOMPARE(error->text(), QStringLiteral("The autostart folder is read-only."));
        QVERIFY(isShown(error));
        QVERIFY(!login->isChecked());  // the system's state, not the wish
        f->loginFailure.reset();
        login->click();
        QVERIFY(login->isChecked());
        QVERIFY(!isShown(error));
        QCOMPARE(f->appCalls, (QStringList{"login:on", "login:on"}));
        QVERIFY(!QFile::exists(Paths::settingsFile()));
    }

    void numberFieldsUseTheLocaleAndIgnoreWhatIsNotANumber()
    {
        f->store([](AppSettings& s) { s.inboxGroupThreshold = 1000; });
        SettingsView& view = f->view();
        showTab(view, "Paths");
        auto* inbox = field<NumberField>(&view, "inboxGroupThreshold");
        QCOMPARE(inbox->text(), QStringLiteral("1,000"));
        typeInto(inbox, "2,500");
        QCOMPARE(view.editingCopy().inboxGroupThreshold, 2500);
        // A refused text leaves the value, and mended, the field takes it again.
        typeInto(inbox, "lots");
        QCOMPARE(view.editingCopy().inboxGroupThreshold, 2500);
        QVERIFY(!view.saveButton()->isEnabled());
        typeInto(inbox, "2,500");
        QVERIFY(view.saveButton()->isEnabled());
        typeInto(field<NumberField>(&view, "menuDayLimit"), "3");

        showTab(view, "Scanning");
        auto* interval = field<NumberField>(&view, "refreshInterval");
        QCOMPARE(interval->text(), QStringLiteral("60"));
        typeInto(interval, "0.5");
        button(&view, "Save")->click();
        const QJsonObject saved = f->settingsFile();
        QCOMPARE(saved.value("refreshInterval").toDouble(), 0.5);
        QCOMPARE(saved.value("inboxGroupThreshold").toInt(), 2500);
        QCOMPARE(saved.value("menuDayLimit").toInt(), 3);
    }

    void theRefreshIntervalTakesOnlyWhatTheScannerRunsWith_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("kept");
        QTest::newRow("the shortest") << "0.5" << 0.5;
        QTest::newRow("a day") << "86,400" << 86400.0;
        QTest::newRow("just below a day") << "86,399.5" << 86399.5;
    }
    void theRefreshIntervalTakesOnlyWhatTheScannerRunsWith()
    {
        QFETCH(QString, typed);
        QFETCH(double, kept);
        SettingsView& view = f->view();
        showTab(view, "Scanning");
        auto* interval = field<NumberField>(&view, "refreshInterval");
        // Pasted whole: typed key by key, a number above the range passes through ones inside it.
        interval->setText(typed);
        emit interval->textEdited(typed);
        QCOMPARE(view.editingCopy().refreshInterval, kept);
        emit interval->editingFinished();  // leaving the field shows the value it holds
        QCOMPARE(interval->text(), NumberField::format(NumberField::Kind::Decimal, kept));
        button(&view, "Save")->click();
        QCOMPARE(f->settingsFile().value("refreshInterval").toDouble(), kept);
    }

    // Each field refuses what cannot work: the text stays as typed with the reason beside it, the
    // field's tab comes forward, and Save (its button, Return, the question on closing) writes nothing.
    void everyFieldRefusesWhatCannotWork_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reason");
        const QString days = "Type a number from 1 to 36,500.";
        const QString interval = "Type a number from 0.5 to 86,400.";
        QTest::newRow("menu window negative") << "Scanning"
                                              << "recentDays"
                                              << "-5" << days;
        QTest::newRow("menu window zero") << "Scanning"
                                          << "recentDays"
                                          << "0" << days;
        QTest::newRow("menu window a fraction") << "Scanning"
                                                << "recentDays"
                                                << "12.5"
                                                << "Type a whole number.";
        QTest::newRow("menu window words") << "Scanning"
                                           << "recentDays"
                                           << "abc"
                                           << "Not a number: type a whole number.";
        QTest::newRow("search window past a century") << "Scanning"
                                                      << "searchDays"
                                                      << "40000" << days;
        QTest::newRow("refresh words") << "Scanning"
                                       << "refreshInterval"
                                       << "abc"
                                       << "Not a number: type a number, such as 0.5.";
        QTest::newRow("refresh zero") << "Scanning"
                                      << "refreshInterval"
                                      << "0" << interval;
        QTest::newRow("refresh below a millisecond") << "Scanning"
                                                     << "refreshInterval"
                                                     << "0.0001" << interval;
        QTest::newRow("refresh negative") << "Scanning"
                                          << "refreshInterval"
                                          << "-5" << interval;
        QTest::newRow("refresh over a day") << "Scanning"
                                            << "refreshInterval"
                                            << "86401" << interval;
        QTest::newRow("refresh beyond any timer") << "Scanning"
                                                  << "refreshInterval"
                                                  << "1e19" << interval;
        QTest::newRow("inbox threshold zero") << "Paths"
                                              << "inboxGroupThreshold"
                                              << "0"
                                              << "Type 1 or more.";
        QTest::newRow("days listed negative") << "Paths"
                                              << "menuDayLimit"
                                              << "-1"
                                              << "Type 1 or more.";
        QTest::newRow("today threshold a fraction") << "Paths"
                                                    << "todayGroupThreshold"
                                                    << "2.5"
                                                    << "Type a whole number.";
        QTest::newRow("auto-stop negative") << "Recording"
                                            << "recordingAutoStopMinutes"
                                            << "-3"
                                            << "Type 0 or more.";
        const QString address = "Not a web address: it needs http:// or https:// and a host, as in "
                                + ServiceAddress::defaultBaseUrl().toString() + ". Leave it blank for the default.";
        QTest::newRow("base URL words") << "Captures"
                                        << "mirelonBaseURL"
                                        << "not a url" << address;
        QTest::newRow("base URL without a host") << "Captures"
                                                 << "mirelonBaseURL"
                                                 << "https://" << address;
        QTest::newRow("base URL not for the web") << "Captures"
                                                  << "mirelonBaseURL"
                                                  << "ftp://files.example/api/v1" << address;
        QTest::newRow("vault blank") << "General"
                                     << "vaultPath"
                                     << " "
                                     << "Give the vault's folder.";
        QTest::newRow("vault relative") << "General"
                                        << "vaultPath"
                                        << "Notes/Vault"
                                        << "Give the folder's full path, starting with / or ~.";
        QTest::newRow("vault not there") << "General"
                                         << "vaultPath"
                                         << "~/No such vault"
                                         << "There is no folder at this path.";
        QTest::newRow("vault a file") << "General"
                                      << "vaultPath"
                                      << "~/notes.txt"
                                      << "This is a file, not a folder.";
        QTest::newRow("vault not writable") << "General"
                                            << "vaultPath"
                                            << "~/Read-only"
                                            << "harkwell cannot write in this folder: Read-only file system.";
        QTest::newRow("remotes relative") << "Paths"
                                          << "remotesPath"
                                          << "mnt/remotes"
                                          << "“mnt/remotes”: give the folder's full path, starting with / or ~.";
        QTest::newRow("remotes not there") << "Paths"
                                           << "remotesPath"
                                           << "~/No remotes"
                                           << "There is no folder at “~/No remotes”.";
    }
    void everyFieldRefusesWhatCannotWork()
    {
        QFETCH(QString, tab);
        QFETCH(QString, name);
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        f->home.writeFile(QStringLiteral("notes.txt"), "not a vault");
        f->home.make(QStringLiteral("Read-only"));
        f->files.failWrite(f->home.path() + "/Read-only", EROFS);
        f->microphone.setAuthorization(MicrophoneAuthorization::Authorized);
        SettingsView& view = f->view();
        view.show();
        const QJsonObject before = f->settingsFile();
        showTab(view, tab);
        auto* edit = field<QLineEdit>(&view, name);
        QVERIFY(edit);
        typeInto(edit, typed);
        QTest::keyClick(edit, Qt::Key_Tab);  // leaving the field puts nothing back unseen
        QCOMPARE(edit->text(), typed);
        auto* number = qobject_cast<NumberField*>(edit);
        QLabel* line = number ? number->reasonLine() : field<QLabel>(&view, name + "Reason");
        QVERIFY(line);
        QTRY_VERIFY(isShown(line) && line->text() == reason);
        QTRY_VERIFY(!view.saveButton()->isEnabled());

        showTab(view, "Notify");
        view.save();
        QVERIFY(!view.saved());
        QCOMPARE(tabText(view), tab);
        QCOMPARE(f->settingsFile(), before);
        QVERIFY(!isShown(view.findChild<QLabel*>("saved")));
    }

    // Save waits while the typed vault folder is looked for, off the main thread: a path saved before
    // the answer may lead to no folder at all.
    void saveWaitsWhileTheVaultFolderIsLookedFor()
    {
        SettingsView& view = f->view();
        view.show();
        f->home.make(QStringLiteral("Elsewhere"));
        typeInto(field<QLineEdit>(&view, "vaultPath"), "~/Elsewhere");
        // No event has run since the typing, so the answer cannot have come yet.
        QVERIFY(!view.saveButton()->isEnabled());
        QTRY_VERIFY(view.saveButton()->isEnabled());
        QVERIFY(!isShown(field<QLabel>(&view, "vaultPathReason")));
    }

    // A vault folder that is not there is offered to be made; made, the path saves.
    void aMissingVaultFolderCanBeMadeAndSaved()
    {
        SettingsView& view = f->view();
        view.show();
        auto* vault = field<QLineEdit>(&view, "vaultPath");
        typeInto(vault, "~/New vault/Notes");
        auto* reason = field<QLabel>(&view, "vaultPathReason");
        QTRY_VERIFY(isShown(reason) && reason->text() == "There is no folder at this path.");
        QVERIFY(!view.saveButton()->isEnabled());
        button(&view, "Create Folder")->click();
        QTRY_VERIFY(view.saveButton()->isEnabled());
        QVERIFY(!isShown(reason));
        QVERIFY(!isShown(button(&view, "Create Folder")));
        QVERIFY(QFileInfo(f->home.path() + "/New vault/Notes").isDir());
        button(&view, "Save")->click();
        QVERIFY(view.saved());
        QCOMPARE(f->settingsFile().value("vaultPath").toString(), QStringLiteral("~/New vault/Notes"));
    }

    // A folder typed on a disk that gives no answer (a network share that hangs) is said to be so,
    // as the application's own file system finds it, through the file helper: not missing, and no
    // folder is offered to be made there.
    void aFolderOnADiskThatDoesNotAnswerIsSaidSo()
    {
        FileHelper helper(f->processes, f->stuckMounts, QByteArrayLiteral(HARKWELL_BINARY), [](const QString&) {});
        MountAwareFileSystem files(f->localFiles, helper);
        // Gone first, as a share whose server ends: the helper's child it holds is let go.
        const QString dead = f->home.path() + "/Mounts/dead";
        SlowMount mount(dead, 60, SlowMount::Hang::ListingAndLookups);
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        SettingsServices services = f->services();
        services.files = &files;
        SettingsView view(services);
        view.show();

        typeInto(field<QLineEdit>(&view, "vaultPath"), "~/Mounts/dead/Notes");
        auto* reason = field<QLabel>(&view, "vaultPathReason");
        // The helper's deadline, after its start on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(isShown(reason), 40000);
        QCOMPARE(reason->text(), QStringLiteral("This folder's disk is not answering."));
        QVERIFY(!isShown(button(&view, "Create Folder")));
        QVERIFY(!view.saveButton()->isEnabled());

        showTab(view, "Paths");
        auto* paths = field<QPlainTextEdit>(&view, "additionalPaths");
        paths->setPlainText(QStringLiteral("~/Mounts/dead/Calls"));
        auto* pathsReason = field<QLabel>(&view, "additionalPathsReason");
        QTRY_VERIFY_WITH_TIMEOUT(isShown(pathsReason), 40000);
        QCOMPARE(pathsReason->text(), QStringLiteral("The disk of “~/Mounts/dead/Calls” is not answering."));
    }

    // A folder made with Create Folder on a disk that stops answering as it is made (a share that
    // hangs) is said to be so, never with the system's "Connection timed out": the disk said
    // nothing of the folder, and no folder is offered to be made again there.
    void aFolderMadeOnADiskThatDoesNotAnswerIsSaidSo()
    {
        FileHelper helper(f->processes, f->stuckMounts, QByteArrayLiteral(HARKWELL_BINARY), [](const QString&) {});
        MountAwareFileSystem files(f->localFiles, helper);
        SlowMount mount(f->home.path() + "/Mounts/share", 60, SlowMount::Hang::Making);
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        SettingsServices services = f->services();
        services.files = &files;
        SettingsView view(services);
        view.show();

        typeInto(field<QLineEdit>(&view, "vaultPath"), "~/Mounts/share/Notes");
        auto* reason = field<QLabel>(&view, "vaultPathReason");
        const QString missing = QStringLiteral("There is no folder at this path.");
        QTRY_VERIFY_WITH_TIMEOUT(isShown(reason) && reason->text() == missing, 40000);
        button(&view, "Create Folder")->click();
        // The helper's deadline, after its start on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(reason->text() != missing, 40000);
        QCOMPARE(reason->text(), QStringLiteral("This folder's disk is not answering."));
        QVERIFY(isShown(reason));
        QVERIFY(!isShown(button(&view, "Create Folder")));
        QVERIFY(!view.saveButton()->isEnabled());
    }

    void pathsTabEditsTheListAndOpensFoldersOfTheSavedVault()
    {
        SettingsView& view = f->view();
        showTab(view, "Paths");
        auto* paths = field<QPlainTextEdit>(&view, "additionalPaths");
        QCOMPARE(paths->toPlainText(), QStringLiteral("~/workspace"));
        f->home.make(QStringLiteral("one"));
        f->home.make(QStringLiteral("two"));
        paths->setPlainText(QStringLiteral(" ~/one \n\n   \n~/two"));
        showTab(view, "General");
        f->home.make(QStringLiteral("Unsaved"));
        typeInto(field<QLineEdit>(&view, "vaultPath"), "~/Unsaved");
        QTRY_VERIFY(view.saveButton()->isEnabled());
        showTab(view, "Paths");
        f->home.make("Vault/_inbox");
        button(&view, "Open .handoff folder")->click();  // the vault has none: only a log line
        button(&view, "Open _inbox folder")->click();
        QTRY_COMPARE(f->workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(f->vault() + "/_inbox")});
        // Each open looks for its folder off the main thread: the second may be done before the first.
        QTRY_VERIFY(f->logText().contains("[harkwell] open " + f->vault() + "/.handoff failed"));
        QCOMPARE(paths->toPlainText(), QStringLiteral(" ~/one \n\n   \n~/two"));
        button(&view, "Save")->click();
        QCOMPARE(f->settingsFile().value("additionalPaths"), QJsonValue(QJsonArray{"~/one", "~/two"}));
    }

    // Additional paths take only full paths to folders that are there (a folder that takes no new
    // files is fine: it is only read); the first line refused is said beside the field, and Save
    // waits while any is, or while one is still being looked for.
    void additionalPathsTakeOnlyFoldersThatAreThere_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reason");  // empty: taken
        QTest::newRow("folders") << "~/one\n\n  ~/Read-only  "
                                 << "";
        QTest::newRow("relative") << "~/one\nnotes"
                                  << "“notes”: give the folder's full path, starting with / or ~.";
        QTest::newRow("not there") << "~/one\n~/gone\n~/also gone"
                                   << "There is no folder at “~/gone”.";
        QTest::newRow("a file") << "~/notes.txt"
                                << "“~/notes.txt” is a file, not a folder.";
    }
    void additionalPathsTakeOnlyFoldersThatAreThere()
    {
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        f->home.make(QStringLiteral("one"));
        f->home.make(QStringLiteral("Read-only"));
        f->files.failWrite(f->home.path() + "/Read-only", EACCES);
        f->home.writeFile(QStringLiteral("notes.txt"), "a file");
        SettingsView& view = f->view();
        view.show();
        showTab(view, "Paths");
        auto* paths = field<QPlainTextEdit>(&view, "additionalPaths");
        paths->setPlainText(typed);
        auto* line = field<QLabel>(&view, "additionalPathsReason");
        if (reason.isEmpty()) {
            QTRY_VERIFY(view.saveButton()->isEnabled());
            QVERIFY(!isShown(line));
            return;
        }
        QTRY_VERIFY(isShown(line) && line->text() == reason);
        QVERIFY(!view.saveButton()->isEnabled());
        paths->setPlainText(QStringLiteral("~/one"));  // mended
        QTRY_VERIFY(view.saveButton()->isEnabled());
        QVERIFY(!isShown(line));
    }

    // A refused value is never left behind: on another tab its tab is marked and its reason stands
    // beside Save; Return takes the user to it; Escape asks, offering no Save, and throwing the
    // edits away brings back what is stored.
    void aRefusedValueIsNeverLeftBehind()
    {
        SettingsWindowController controller(f->services());
        controller.show();
        QDialog* window = controller.window();
        SettingsView& view = *controller.view();
        const QJsonObject before = f->settingsFile();
        showTab(view, "Scanning");
        auto* days = field<NumberField>(window, "recentDays");
        typeInto(days, "-5");
        showTab(view, "General");

        const int scanning = view.tabs()->currentIndex() + 2;  // General, Paths, Scanning
        QCOMPARE(view.tabs()->tabText(scanning), QStringLiteral("Scanning"));
        QVERIFY(!view.tabs()->tabToolTip(scanning).isEmpty());
        QVERIFY(view.tabs()->tabToolTip(0).isEmpty());
        auto* held = field<QLabel>(window, "saveHeld");
        QVERIFY(isShown(held));
        QCOMPARE(held->text(), QStringLiteral("A field on the Scanning tab holds what cannot be saved: Type a number from 1 to "
                                              "36,500."));

        QTest::keyClick(field<QLineEdit>(window, "vaultName"), Qt::Key_Return);
        QCOMPARE(tabText(view), QStringLiteral("Scanning"));
        QVERIFY(days->hasFocus() || !window->isActiveWindow());
        QVERIFY(!isShown(held));  // the reason is in sight beside the field now
        QCOMPARE(f->settingsFile(), before);

        QuestionAnswer discard("Discard");
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(discard.asked, QString::fromLatin1(SettingsDialog::kUnsavableQuestion));
        QCOMPARE(discard.offered, (QStringList{"Cancel", "Discard"}));
        QVERIFY(!window->isVisible());
        controller.show();
        QCOMPARE(field<NumberField>(window, "recentDays")->text(), QStringLiteral("7"));
        QVERIFY(view.saveButton()->isEnabled());
        QVERIFY(view.tabs()->tabToolTip(scanning).isEmpty());
    }

    void scanningTabPicksTheTimeBasis()
    {
        f->store([](AppSettings& s) { s.timeBasis = TimeBasis::Either; });
        SettingsView& view = f->view();
        auto* basis = field<QComboBox>(&view, "timeBasis");
        QCOMPARE(basis->currentText(), QStringLiteral("Either (most permissive)"));
        QCOMPARE(basis->count(), 3);
        basis->setCurrentIndex(1);
        emit basis->activated(1);
        button(&view, "Save")->click();
        QCOMPARE(f->settingsFile().value("timeBasis").toString(), QStringLiteral("creation"));
    }

    void filesTabResetsHiddenFilesInTheCopyOnly()
    {
        f->store([](AppSettings& s) { s.excludeFilePatterns = QStringList{"secret.md"}; });
        SettingsView& view = f->view();
        showTab(view, "Files");
        auto* hidden = field<QLineEdit>(&view, "excludeFiles");
        QCOMPARE(hidden->text(), QStringLiteral("secret.md"));
        button(&view, "Reset to default")->click();
        QCOMPARE(
            hidden->text(), QStringLiteral("CHANGELOG.md, _manifest*, CLAUDE.md, README.md, _tasks-history.md, _inbox.yaml"));
        QCOMPARE(f->settings->settings().excludeFilePatterns, std::optional<QStringList>(QStringList{"secret.md"}));
        typeInto(field<QLineEdit>(&view, "includeExtensions"), "MD, Txt");
        button(&view, "Save")->click();
        QVERIFY(!f->settingsFile().contains("excludeFilePatterns"));
        QCOMPARE(f->settingsFile().value("includeExtensions"), QJsonValue(QJsonArray{"md", "txt"}));
    }

    void notifyTabShowsThePermissionAndTestsRegardlessOfTheSwitches()
    {
        f->notifications.setAuthorization(NotificationAuthorization::Denied);
        SettingsView& view = f->view();
        auto* permission = field<QLabel>(&view, "notificationPermission");
        QCOMPARE(permission->text(), QStringLiteral("Shown by the desktop's notification service"));
        showTab(view, "Notify");
        QCOMPARE(permission->text(), QStringLiteral("Notifications are off for harkwell"));
        QCOMPARE(textColour(permission), FormSection::colour(FormSection::Tone::Warning, permission->palette()));

        f->notifications.setAuthorization(NotificationAuthorization::Authorized);
        for (const char* name : {"notifyVoiceMemoSent", "notifyTranscriptReady", "notifyTranscriptFailed"}) {
            auto* box = field<QCheckBox>(&view, name);
            QVERIFY(box->isChecked());
            box->click();
        }
        button(&view, "Save")->click();
        auto* result = field<QLabel>(&view, "testNotificationResult");
        QVERIFY(!isShown(result));
        button(&view, "Send test notification")->click();
        QTRY_COMPARE(f->notifications.posted().size(), 1);
        QCOMPARE(f->notifications.posted().first().title, QStringLiteral("Transcript ready"));
        QTRY_VERIFY(isShown(result));
        QCOMPARE(result->text(), QStringLiteral("Test notification sent."));
        QVERIFY(!button(&view, "Open Notification settings…"));
        f->notifications.setAddError(QStringLiteral("the service refused it"));
        button(&view, "Send test notification")->click();
        QTRY_COMPARE(result->text(), QStringLiteral("Not shown: the service refused it"));
        QCOMPARE(textColour(result), FormSection::colour(FormSection::Tone::Warning, result->palette()));
        QCOMPARE(f->settingsFile().value("notifyTranscriptReady"), QJsonValue(false));
        // Beside a test no service showed, the row no longer says that one shows them; seen again
        // when the tab comes back, until a test is shown.
        QCOMPARE(permission->text(), QStringLiteral("Not shown: the last test notification failed"));
        QCOMPARE(textColour(permission), FormSection::colour(FormSection::Tone::Warning, permission->palette()));
        showTab(view, "General");
        showTab(view, "Notify");
        QCOMPARE(permission->text(), QStringLiteral("Not shown: the last test notification failed"));
        f->notifications.setAddError(std::nullopt);
        button(&view, "Send test notification")->click();
        QTRY_COMPARE(result->text(), QStringLiteral("Test notification sent."));
        QCOMPARE(permission->text(), QStringLiteral("Shown by the desktop's notification service"));
    }

    void recordingTabKeepsSavedChoicesThatAreNotListed()
    {
        f->store([](AppSettings& s) {
            s.recordingSource = RecordingSource::app("com.example.Call", "Call");
            s.recordingMicrophoneUid = QStringLiteral("usb-mic-7");
        });
        f->apps = {AudioApp{"org.example.Player", "Player", {}, true}};
        f->inputs = {AudioInputDevice{"builtin", "Built-in Microphone", true}};
        SettingsView& view = f->view();
        showTab(view, "Recording");
        auto* source = field<QComboBox>(&view, "recordingSource");
        QStringList sources;
        for (int i = 0; i < source->count(); ++i)
            sources << source->itemText(i);
        QCOMPARE(sources, (QStringList{"All audio", "Player", "Call"}));
        QCOMPARE(source->currentText(), QStringLiteral("Call"));
        auto* microphone = field<QComboBox>(&view, "recordingMicrophoneUID");
        QCOMPARE(microphone->itemText(0), QStringLiteral("System default"));
        QCOMPARE(microphone->currentText(), QStringLiteral("usb-mic-7 (not connected)"));

        field<QCheckBox>(&view, "recordingIncludeMicrophone")->click();
        QVERIFY(!microphone->isEnabled());
        QVERIFY(!field<QComboBox>(&view, "recordingEchoCancellation")->isEnabled());
        field<QCheckBox>(&view, "recordingConsentReminder")->click();
        QVERIFY(!field<QLineEdit>(&view, "recordingConsentText")->isEnabled());
        button(&view, "Save")->click();
        const QJsonObject saved = f->settingsFile();
        QCOMPARE(
            saved.value("recordingSource").toObject().value("app").toObject().value("name").toString(), QStringLiteral("Call"));
        QCOMPARE(saved.value("recordingMicrophoneUID").toString(), QStringLiteral("usb-mic-7"));
        QCOMPARE(saved.value("recordingIncludeMicrophone"), QJsonValue(false));
        QVERIFY(!saved.contains("recordingConsentText"));
    }

    // The quick-record key as the desktop's latest answer names it, also while the window is open.
    void recordingTabNamesTheQuickKey()
    {
        SettingsView& view = f->view();
        showTab(view, "Recording");
        auto* quickKey = field<QCheckBox>(&view, "recordingQuickKey");
        QVERIFY(quickKey);
        // A key not held (the switch off, or no answer yet) is named by the chord the switch asks for,
        // never by the command line.
        QCOMPARE(quickKey->text(), QStringLiteral("Start recording from anywhere with Ctrl+Alt+Super+R"));
        f->keyNames.set(QString(), QStringLiteral("Ctrl+Alt+Meta+R"));
        QCOMPARE(quickKey->text(), QStringLiteral("Start recording from anywhere with Ctrl+Alt+Meta+R"));
    }

    void recordingTabAsksForTheMicrophoneOnlyWhereTheDesktopAsks()
    {
        // The desktop lets every program use the microphone: no row repeats the footer.
        f->microphone.setAuthorization(MicrophoneAuthorization::Authorized);
        SettingsView& plain = f->view();
        showTab(plain, "Recording");
        QVERIFY(!field<QLabel>(&plain, "microphoneStatus")->isVisibleTo(&plain));
        f.reset();
        f = std::make_unique<SettingsFixture>();

        f->microphone.setAuthorization(MicrophoneAuthorization::NotDetermined);
        f->microphone.setAnswer(true);
        SettingsView& view = f->view();
        showTab(view, "Recording");
        auto* status = field<QLabel>(&view, "microphoneStatus");
        QVERIFY(status->isVisibleTo(&view));
        QCOMPARE(status->text(), QStringLiteral("Not asked yet"));
        // The fake's answer does not change what it reports: the user's answer is read back.
        f->microphone.setAuthorization(MicrophoneAuthorization::Restricted);
        button(&view, "Allow…")->click();
        QTRY_COMPARE(status->text(), QStringLiteral("Not allowed"));
        QCOMPARE(f->microphone.requests(), 1);
        QCOMPARE(textColour(status), FormSection::colour(FormSection::Tone::Warning, status->palette()));
        QVERIFY(!isShown(button(&view, "Allow…")));

        // No pane to open here and nothing a restart would change: no button offers either.
        QWidget* tab = view.tabs()->currentWidget();
        for (const char* text : {"Open Microphone settings…", "Open System Audio settings…", "Restart harkwell"})
            QVERIFY(!button(tab, text));
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "tst_settings_window.moc"
