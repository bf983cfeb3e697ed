// Our windows together on a real (virtual) X display, as the X server stacks and focuses them: a
// window the user brings up is never under the search panel, a question is above the window it
// belongs to and above the panel brought up after it, the search key brings a buried panel
// forward, a quit with unsaved settings waits for the user's answer, the menu window takes its
// access keys and Escape, and shown by itself at the start it leaves the focus where it was.

#include "../settings/SettingsFixture.h"
#include "RecordingServices.h"
#include "app/AppAction.h"
#include "app/AppRelaunch.h"
#include "app/HarkwellApp.h"
#include "app/MenuWindow.h"
#include "foundation/HotkeyNames.h"
#include "onboarding/VaultDetection.h"
#include "onboarding/WelcomeWindowController.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/dialogs/FakeFolderChooser.h"
#include "platform/filemanager/FakeFileManager.h"
#include "platform/instance/DBusInstanceChannel.h"
#include "platform/instance/InstanceLock.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/paths/Paths.h"
#include "platform/schemes/SchemeHandlers.h"
#include "settings/SettingsDialog.h"
#include "settings/SettingsWindowController.h"
#include "support/PrivateSessionBus.h"
#include "support/ProgramLifetime.h"
#include "support/ShownTexts.h"
#include "vault/SearchTextField.h"
#include "vault/SearchView.h"
#include "vault/SearchWindowController.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// The X server's view of the windows, through a connection of the test's own.
class XServer {
public:
    XServer() : m_connection(xcb_connect(nullptr, nullptr)) { }
    ~XServer() { xcb_disconnect(m_connection); }
    bool connected() const { return !xcb_connection_has_error(m_connection); }

    // The top-level windows, bottom first.
    QList<xcb_window_t> stacking() const
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr), &std::free);
        if (!tree)
            return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return QList<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
    }
    // Where the window stands in the stacking order: higher is nearer the user; -1 when not there.
    qsizetype height(const QWidget* window) const { return stacking().indexOf(xcb_window_t(window->winId())); }

    QList<quint32> property(const QWidget* window, const QByteArray& name) const
    {
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(m_connection,
                xcb_get_property(m_connection, 0, xcb_window_t(window->winId()), atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                nullptr),
            &std::free);
        if (!reply || reply->format != 32)
            return {};
        const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
        return QList<quint32>(values, values + xcb_get_property_value_length(reply.get()) / 4);
    }
    // The window the server sends the keys to.
    quint32 focus() const
    {
        const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr), &std::free);
        return reply ? reply->focus : 0;
    }
    // What a window manager reads to keep a window above all others.
    bool keptAbove(const QWidget* window) const
    {
        return property(window, "_NET_WM_STATE").contains(atom("_NET_WM_STATE_ABOVE"));
    }
    // The window a window manager keeps this one above.
    quint32 transientFor(const QWidget* window) const { return property(window, "WM_TRANSIENT_FOR").value(0); }

private:
    xcb_atom_t atom(const QByteArray& name) const
    {
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, name.size(), name.constData()), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_connection_t* m_connection;
};

void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

// Whether the settings window's Save button can be pressed.
bool saveEnabled(QWidget* window)
{
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text().remove(QLatin1Char('&')) == QLatin1String("Save"))
            return button->isEnabled();
    return false;
}

SpawnProcessRunner childProcesses;
// A bound on what the X server and the loop take on a loaded machine; each wait ends as soon as it holds.
constexpr int kWait = 20000;

// The search panel, empty (no scanner): its window is what these tests look at.
struct SearchPanel {
    explicit SearchPanel(Settings& settings)
        : controller(
            settings, [] { return QList<FileEntry>{}; },
            SearchFileActions::Services{
                fileManager, mail, childProcesses, [] { return std::optional<QString>(); }, &notifications, &programCopies()})
    {
    }
    FakeFileManager fileManager;
    FakeMailComposer mail;
    FakeNotifications notifications;
    SearchWindowController controller;
};

QPushButton* answerButton(QMessageBox* question, const QString& answer)
{
    for (QAbstractButton* button : question->buttons())
        if (shownText(button->text()) == answer)
            return qobject_cast<QPushButton*>(button);
    return nullptr;
}

}  // namespace

class WindowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SettingsFixture> f;
    XServer x;

private slots:
    void initTestCase() { QVERIFY2(x.connected(), "no X display: the test runs under xvfb-run"); }
    void init() { f = std::make_unique<SettingsFixture>(); }
    void cleanup() { f.reset(); }

    // Panel up, then Settings over it, then the question Escape raises over Settings: each comes up
    // in front and active, none kept above the others, the question bound to its window, and its
    // default answer not the one that throws the edits away.
    void aWindowBroughtUpIsNeverUnderThePanel()
    {
        SearchPanel search(*f->settings);
        search.controller.show();
        QWidget* panel = search.controller.panel();
        QVERIFY(QTest::qWaitForWindowActive(panel, kWait));
        QVERIFY(!x.keptAbove(panel));

        SettingsWindowController settings(f->services());
        settings.show();
        QDialog* window = settings.window();
        QVERIFY(QTest::qWaitForWindowActive(window, kWait));
        QTRY_VERIFY_WITH_TIMEOUT(x.height(window) > x.height(panel), kWait);

        typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
        bool looked = false;
        QTimer answering;
        connect(&answering, &QTimer::timeout, this, [&] {
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!question || !question->isActiveWindow())
                return;
            answering.stop();
            looked = true;
            QCOMPARE(x.transientFor(question), quint32(window->winId()));
            QVERIFY(!x.keptAbove(question));
            QVERIFY(x.height(question) > x.height(window));
            QVERIFY(x.height(window) > x.height(panel));
            QCOMPARE(question->buttonRole(question->defaultButton()), QMessageBox::AcceptRole);
            answerButton(question, "Cancel")->click();
        });
        answering.start(10);
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(looked);
        QVERIFY(window->isVisible());
    }

    // The search key (and harkwell --search) with the panel open behind another window brings it
    // forward, active, its field taking the keys; only from in front does it hide it.
    void theSearchKeyBringsABuriedPanelForward()
    {
        SearchPanel search(*f->settings);
        search.controller.show();
        QWidget* panel = search.controller.panel();
        QVERIFY(QTest::qWaitForWindowActive(panel, kWait));
        SettingsWindowController settings(f->services());
        settings.show();
        QVERIFY(QTest::qWaitForWindowActive(settings.window(), kWait));

        search.controller.toggle();
        QVERIFY(panel->isVisible());
        QVERIFY(QTest::qWaitForWindowActive(panel, kWait));
        QTRY_VERIFY_WITH_TIMEOUT(x.height(panel) > x.height(settings.window()), kWait);

        search.controller.toggle();
        QVERIFY(!panel->isVisible());
        search.controller.toggle();
        QVERIFY(panel->isVisible());
        QVERIFY(QTest::qWaitForWindowActive(panel, kWait));
    }

    // A question already up stays in front of the search panel brought up after it: the restart
    // question, which belongs to no window, and the settings' save question.
    void aQuestionStaysInFrontOfThePanelBroughtUpAfterIt_data()
    {
        QTest::addColumn<QString>("question");
        QTest::newRow("restart") << "Restart harkwell?";
        QTest::newRow("unsaved settings") << QString::fromLatin1(SettingsDialog::kQuestion);
    }
    void aQuestionStaysInFrontOfThePanelBroughtUpAfterIt()
    {
        QFETCH(QString, question);
        SearchPanel search(*f->settings);
        SettingsWindowController settings(f->services());
        // Whether the panel came up active with the question still in front of it.
        std::optional<bool> inFront;
        const auto bringUpThePanel = [&](QMessageBox* asked) {
            search.controller.show();
            QWidget* panel = search.controller.panel();
            inFront = QTest::qWaitForWindowActive(panel, kWait)
                      && QTest::qWaitFor([&] { return x.height(asked) > x.height(panel); }, kWait);
        };
        const auto asking = [&]() -> QMessageBox* {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible() && box->text() == question)
                    return box;
            return nullptr;
        };

        if (question == "Restart harkwell?") {
            AppRelaunch::promptAndRelaunch(QStringLiteral("The new vault takes effect after a restart."));
            QTRY_VERIFY_WITH_TIMEOUT(asking() && QTest::qWaitForWindowExposed(asking(), kWait), kWait);
            QMessageBox* asked = asking();
            bringUpThePanel(asked);
            answerButton(asked, "Later")->click();
        } else {
            settings.show();
            QDialog* window = settings.window();
            QVERIFY(QTest::qWaitForWindowActive(window, kWait));
            typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
            QTimer answering;
            connect(&answering, &QTimer::timeout, this, [&] {
                QMessageBox* asked = asking();
                if (!asked || !asked->isActiveWindow())
                    return;
                answering.stop();
                bringUpThePanel(asked);
                answerButton(asked, "Cancel")->click();
            });
            answering.start(10);
            QTest::keyClick(window, Qt::Key_Escape);
        }
        QCOMPARE(inFront, std::optional(true));
    }

    // A quit while the settings window holds edits: nothing is dropped unasked, whether the
    // question comes with the quit or is already up; the quit follows an answer that closed the
    // window, and an answer that keeps it open keeps the application too.
    void aQuitWaitsForTheAnswerAboutUnsavedSettings_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<bool>("askedBefore");  // the user had pressed Escape before the quit came
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<QString>("stored");
        QTest::newRow("no edits") << false << false << "" << true << "~/Vault";
        QTest::newRow("edits, saved") << true << false << "Save" << true << "~/Elsewhere";
        QTest::newRow("edits, thrown away") << true << false << "Discard" << true << "~/Vault";
        QTest::newRow("edits, stay") << true << false << "Cancel" << false << "~/Vault";
        QTest::newRow("already asking, saved") << true << true << "Save" << true << "~/Elsewhere";
        QTest::newRow("already asking, stay") << true << true << "Cancel" << false << "~/Vault";
    }
    void aQuitWaitsForTheAnswerAboutUnsavedSettings()
    {
        QFETCH(bool, edited);
        QFETCH(bool, askedBefore);
        QFETCH(QString, answer);
        QFETCH(bool, quits);
        QFETCH(QString, stored);

        SettingsWindowController settings(f->services());
        settings.show();
        QDialog* window = settings.window();
        QVERIFY(QTest::qWaitForWindowActive(window, kWait));
        if (edited) {
            f->home.make(QStringLiteral("Elsewhere"));
            typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
            // The vault's folder is looked for off the window's thread, and Save waits for the answer.
            QTRY_VERIFY_WITH_TIMEOUT(saveEnabled(window), kWait);
        }
        QCOMPARE(settings.hasUnsavedEdits(), edited);

        int quitsRun = 0;
        const auto quit = [&] { ++quitsRun; };
        int asked = 0;
        QTimer answering;
        connect(&answering, &QTimer::timeout, this, [&] {
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!question)
                return;
            answering.stop();
            ++asked;
            if (askedBefore) {
                // The quit comes while the question is up: it takes no answer for the user.
                settings.quitWhenLeft(quit);
                QCOMPARE(quitsRun, 0);
                QVERIFY(question->isVisible());
                QCOMPARE(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()), question);
            }
            answerButton(question, answer)->click();
        });
        answering.start(10);
        if (askedBefore)
            QTest::keyClick(window, Qt::Key_Escape);
        else
            settings.quitWhenLeft(quit);

        QCOMPARE(asked, edited ? 1 : 0);
        if (quits)
            QTRY_COMPARE_WITH_TIMEOUT(quitsRun, 1, kWait);
        else
            QCOMPARE(quitsRun, 0);
        if (edited)
            QCOMPARE(window->isVisible(), !quits);
        QCOMPARE(f->settings->settings().vaultPath, stored);
        QCOMPARE(settings.hasUnsavedEdits(), !quits);
    }

    // A later launch's quit is answered at once, with a word when the running one waits for the user.
    void aLaterLaunchHearsWhatTheRunningOneWaitsFor()
    {
        PrivateSessionBus bus;
        QVERIFY(!bus.address().isEmpty());
        DBusInstanceChannel running(bus.connect(QStringLiteral("running")));
        QVERIFY(running.listen());
        QStringList taken;
        connect(&running, &InstanceChannel::actionRequested, this, [&](const QString& action) { taken << action; });
        running.setNotes([](const QString& action) {
            return action == "quit" ? QString::fromUtf8(HarkwellApp::kWaitingForAnswer) : QString();
        });

        DBusInstanceChannel later(bus.connect(QStringLiteral("later")));
        QCOMPARE(later.send("quit", {}, std::chrono::seconds(10)), QString::fromUtf8(HarkwellApp::kWaitingForAnswer));
        QCOMPARE(later.send("search", {}, std::chrono::seconds(10)), QString());
        QCOMPARE(taken, (QStringList{"quit", "search"}));
    }

    // The real `harkwell --quit` against a running one that waits for the user: it says so and
    // exits 0 at once. The running instance is this test, holding the lock and listening on the bus.
    void harkwellQuitSaysItWaitsForTheAnswer()
    {
        PrivateSessionBus bus;
        QVERIFY(!bus.address().isEmpty());
        InstanceLock lock(Paths::instanceLockFile());
        QVERIFY(lock.acquire());
        DBusInstanceChannel running(bus.connect(QStringLiteral("running")));
        QVERIFY(running.listen());
        QStringList taken;
        connect(&running, &InstanceChannel::actionRequested, this, [&](const QString& action) { taken << action; });
        running.setNotes([](const QString& action) {
            return action == "quit" ? QString::fromUtf8(HarkwellApp::kWaitingForAnswer) : QString();
        });

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess later;
        later.setProcessEnvironment(environment);
        later.start(HARKWELL_BINARY, {"--quit"});
        QVERIFY(later.waitForStarted(kWait));
        // This process answers the call: its loop runs while the later launch waits.
        QTRY_COMPARE_WITH_TIMEOUT(later.state(), QProcess::NotRunning, 60000);
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.readAllStandardOutput(), QByteArray("harkwell: waiting for your answer in Settings\n"));
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(taken, QStringList{"quit"});
    }

    // A quit is taken at once and done afterwards, so that whoever asked (a later launch, over the
    // bus) hears back before the settings window asks its question; and hears that it waits.
    void aQuitIsTakenAtOnceAndDoneAfter_data()
    {
        QTest::addColumn<bool>("asking");
        QTest::addColumn<QString>("note");
        QTest::newRow("nothing to answer") << false << "";
        QTest::newRow("unsaved settings") << true << QString::fromUtf8(HarkwellApp::kWaitingForAnswer);
    }
    void aQuitIsTakenAtOnceAndDoneAfter()
    {
        QFETCH(bool, asking);
        QFETCH(QString, note);
        RecordingServices services;
        services.settingsFile = true;
        services.settingsAsking = asking;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        HarkwellApp app(services, notifications, schemes);
        app.perform(AppAction::Quit);
        QVERIFY(!services.calls.contains("quit"));
        QCOMPARE(app.noteFor(AppAction::Quit), note);
        QCOMPARE(app.noteFor(AppAction::Search), QString());
        QTRY_COMPARE_WITH_TIMEOUT(services.calls.count("quit"), 1, kWait);
    }

    // Without a tray: the menu window comes up at the start without taking the focus from the
    // window the user is at (the welcome window at a first start); Alt and a row's underlined
    // letter choose the row; Escape closes it.
    void theMenuWindowLeavesTheFocusAndTakesItsKeys()
    {
        QWidget welcome;
        welcome.setWindowTitle("Welcome to harkwell");
        welcome.resize(300, 200);
        welcome.show();
        welcome.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&welcome, kWait));

        RecordingServices services;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QTRY_VERIFY_WITH_TIMEOUT(app.menuWindow() && app.menuWindow()->isVisible(), kWait);
        MenuWindow* menu = app.menuWindow();
        QVERIFY(QTest::qWaitForWindowExposed(menu, kWait));
        // Whatever the application asked of the server has reached it before this looks.
        QApplication::processEvents();
        QCOMPARE(x.focus(), quint32(welcome.winId()));
        QCOMPARE(QApplication::activeWindow(), &welcome);

        menu->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(menu, kWait));
        services.calls.clear();
        QTest::keyClick(menu, Qt::Key_T, Qt::AltModifier);  // Se&ttings…
        QTRY_COMPARE_WITH_TIMEOUT(services.calls, QStringList{"settings.show"}, kWait);
        QTest::keyClick(menu, Qt::Key_Escape);
        QVERIFY(!menu->isVisible());
    }

    // Escape closes the welcome window as the close button does.
    void escapeClosesTheWelcomeWindow()
    {
        VaultDetection detection;
        HotkeyNames keyNames;
        FakeFolderChooser chooser;
        WelcomeWindowController welcome(*f->settings, detection, keyNames, childProcesses, f->opening.opening);
        welcome.setFolderChooser(&chooser);
        welcome.setDetector([] { return QList<VaultCandidate>{}; });
        welcome.show();
        QWidget* window = welcome.view()->window();
        QVERIFY(QTest::qWaitForWindowActive(window, kWait));
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(!window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!detection.isRunning(), 10'000);
    }
};

QTEST_MAIN(WindowsTest)
#include "tst_windows.moc"
