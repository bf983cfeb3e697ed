// Our windows together on a real (virtual) X display, as the X server stacks and focuses them: a
// window the user brings up is never under the search panel, a question is above the window it
// belongs to and above the panel brought up after it, the search key and a recording asked for
// bring a buried panel forward, a quit with unsaved settings waits for the user's answer, the menu
// window takes its access keys and Escape, and shown by itself at the start it leaves the focus
// where it was.

#include "../recording/SessionFixture.h"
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
#include "recording/RecorderWindowController.h"
#include "settings/FormSection.h"
#include "settings/SettingsDialog.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindowController.h"
#include "support/PrivateSessionBus.h"
#include "support/ProgramLifetime.h"
#include "support/ShownTexts.h"
#include "vault/SearchTextField.h"
#include "vault/SearchView.h"
#include "vault/SearchWindowController.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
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

        f->home.make(QStringLiteral("Elsewhere"));
        typeInto(field<QLineEdit>(window, "vaultPath"), "~/Elsewhere");
        QTRY_VERIFY_WITH_TIMEOUT(saveEnabled(window), kWait);  // Save is offered only once it can work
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

    // On X11 the user goes to another application's window and asks for the search at once, or
    // while harkwell is held up: the panel comes forward rather than going. Qt takes a window as
    // active for a moment after the X server moved the keyboard away (in case it comes back), and
    // what the server said while harkwell was held up waits unread.
    void aSearchAskedForJustAfterTheUserLeftThePanelBringsItForward_data()
    {
        QTest::addColumn<bool>("heldUp");
        QTest::newRow("held up meanwhile") << true;
        QTest::newRow("heard, not yet settled") << false;
    }
    void aSearchAskedForJustAfterTheUserLeftThePanelBringsItForward()
    {
        QFETCH(bool, heldUp);
        SearchPanel search(*f->settings);
        search.controller.show();
        QWidget* panel = search.controller.panel();
        QVERIFY(QTest::qWaitForWindowActive(panel, kWait));
        QProcess other;
        other.start(FOCUS_TAKER, {QStringLiteral("--activate")});
        // Waiting here holds this thread, as a loaded machine would: nothing the server says is read.
        QVERIFY2(other.waitForReadyRead(kWait), other.readAllStandardError().constData());
        QCOMPARE(other.readAllStandardOutput(), QByteArray("active\n"));
        QVERIFY(x.focus() != quint32(panel->winId()));
        if (!heldUp)
            QTest::qWait(50);

        search.controller.toggle();
        QVERIFY(panel->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(x.stacking().last(), xcb_window_t(panel->winId()), kWait);
        other.terminate();
        QVERIFY(other.waitForFinished(kWait));
    }

    // The recorder panel open behind another window comes forward, active, whenever the user asks
    // for a recording (harkwell --record, the desktop action and the quick-record key all come
    // here): a start, and during a recording.
    void aRecordingAskedForBringsTheBuriedRecorderPanelForward_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::newRow("a start") << false;
        QTest::newRow("during a recording") << true;
    }
    void aRecordingAskedForBringsTheBuriedRecorderPanelForward()
    {
        QFETCH(bool, recording);
        SessionFixture audio;
        HotkeyNames keyNames;
        RecorderWindowController recorder(*audio.session, audio.settings, keyNames);
        recorder.install();
        QCoreApplication::processEvents();  // as at launch: the recorder's idle state taken in
        if (recording) {
            audio.start();
            QTRY_VERIFY_WITH_TIMEOUT(recorder.panel() && recorder.panel()->isVisible(), kWait);
        } else {
            recorder.bringForward();  // the menu's Record… row: the panel open at idle
        }
        QWidget* panel = recorder.panel();
        QVERIFY(QTest::qWaitForWindowActive(panel, kWait));
        QWidget other;
        other.setWindowTitle("Other app");
        other.resize(800, 600);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other, kWait));
        QTRY_VERIFY_WITH_TIMEOUT(x.height(&other) > x.height(panel), kWait);

        recorder.quickRecord();
        QTRY_COMPARE_WITH_TIMEOUT(audio.session->state().kind, RecordingState::Kind::Recording, kWait);
        QVERIFY(QTest::qWaitForWindowActive(panel, kWait));
        QTRY_VERIFY_WITH_TIMEOUT(x.height(panel) > x.height(&other), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(x.focus(), quint32(panel->winId()), kWait);
        audio.session->discard();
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
    // question comes with the quit or is already up; the question offers Save only for edits that
    // can be saved; the quit follows an answer that closed the window, and an answer that keeps it
    // open keeps the application too, said in the window and to whoever asked for the quit.
    void aQuitWaitsForTheAnswerAboutUnsavedSettings_data()
    {
        QTest::addColumn<QString>("typed");     // into the vault's field; empty for no edit
        QTest::addColumn<bool>("askedBefore");  // the user had pressed Escape before the quit came
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("dropped");  // why the quit did not happen
        QTest::addColumn<bool>("unwritable");  // the settings file cannot be written
        const QStringList all{"Cancel", "Discard", "Save"};
        const QStringList unsavable{"Cancel", "Discard"};
        const QString stayed = SettingsDialog::kStayed;
        QTest::newRow("no edits") << "" << false << QStringList() << "" << true << "~/Vault"
                                  << "" << false;
        QTest::newRow("edits, saved") << "~/Elsewhere" << false << all << "Save" << true << "~/Elsewhere"
                                      << "" << false;
        QTest::newRow("edits, thrown away") << "~/Elsewhere" << false << all << "Discard" << true << "~/Vault"
                                            << "" << false;
        QTest::newRow("edits, stay") << "~/Elsewhere" << false << all << "Cancel" << false << "~/Vault" << stayed << false;
        QTest::newRow("already asking, saved") << "~/Elsewhere" << true << all << "Save" << true << "~/Elsewhere"
                                               << "" << false;
        QTest::newRow("already asking, stay")
            << "~/Elsewhere" << true << all << "Cancel" << false << "~/Vault" << stayed << false;
        QTest::newRow("refused edit, thrown away") << "~/Nowhere" << false << unsavable << "Discard" << true << "~/Vault"
                                                   << "" << false;
        QTest::newRow("refused edit, stay") << "~/Nowhere" << false << unsavable << "Cancel" << false << "~/Vault" << stayed
                                            << false;
        QTest::newRow("refused edit, already asking")
            << "~/Nowhere" << true << unsavable << "Cancel" << false << "~/Vault" << stayed << false;
        QTest::newRow("edits, the save fails")
            << "~/Elsewhere" << false << all << "Save" << false << "~/Elsewhere" << QString(SettingsDialog::kNotSaved) << true;
    }
    void aQuitWaitsForTheAnswerAboutUnsavedSettings()
    {
        QFETCH(QString, typed);
        QFETCH(bool, askedBefore);
        QFETCH(QStringList, offered);
        QFETCH(QString, answer);
        QFETCH(bool, quits);
        QFETCH(QString, stored);
        QFETCH(QString, dropped);
        QFETCH(bool, unwritable);
        const bool edited = !typed.isEmpty();

        SettingsWindowController settings(f->services());
        settings.show();
        QDialog* window = settings.window();
        QVERIFY(QTest::qWaitForWindowActive(window, kWait));
        if (edited) {
            f->home.make(QStringLiteral("Elsewhere"));
            typeInto(field<QLineEdit>(window, "vaultPath"), typed);
            // The vault's folder is looked for off the window's thread; the question waits for the answer.
            QTRY_VERIFY_WITH_TIMEOUT(!FormSection::holdsSave(field<QLineEdit>(window, "vaultPath"))
                                         || FormSection::problem(field<QLineEdit>(window, "vaultPath")),
                kWait);
        }
        QCOMPARE(settings.hasUnsavedEdits(), edited);
        // A folder where the file belongs: the write cannot replace it.
        if (unwritable)
            QVERIFY(QDir().mkpath(Paths::settingsFile()));

        int quitsRun = 0;
        const auto quit = [&] { ++quitsRun; };
        QStringList droppedFor;
        const auto drop = [&](const QString& reason) { droppedFor << reason; };
        QuestionAnswer answering(answer, [&](QMessageBox* question) {
            if (!askedBefore)
                return;
            // The quit comes while the question is up: it takes no answer for the user.
            settings.quitWhenLeft(quit, drop);
            QCOMPARE(quitsRun, 0);
            QVERIFY(question->isVisible());
            QCOMPARE(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()), question);
        });
        if (askedBefore)
            QTest::keyClick(window, Qt::Key_Escape);
        else
            settings.quitWhenLeft(quit, drop);

        QCOMPARE(answering.offered, offered);
        if (quits)
            QTRY_COMPARE_WITH_TIMEOUT(quitsRun, 1, kWait);
        else
            QCOMPARE(quitsRun, 0);
        QCOMPARE(droppedFor, dropped.isEmpty() ? QStringList() : QStringList{dropped});
        if (edited)
            QCOMPARE(window->isVisible(), !quits);
        if (!dropped.isEmpty()) {
            auto* said = window->findChild<QLabel*>("saved");
            QVERIFY(isShown(said));
            QVERIFY2(said->text().endsWith(QString::fromLatin1(SettingsView::kNotQuit).arg(dropped)), qPrintable(said->text()));
        }
        QCOMPARE(f->settings->settings().vaultPath, stored);
        if (!unwritable)
            QCOMPARE(settings.hasUnsavedEdits(), !quits);
    }

    // A quit signal (a logout, a shutdown) ends the process within its bound whatever the settings
    // window holds, a question on screen included; the edits are not saved.
    void aQuitSignalEndsTheProcessWhateverSettingsHolds()
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QUIT_SIGNAL_CHILD, {});
        QVERIFY(child.waitForStarted(kWait));
        QVERIFY(QTest::qWaitFor([&] { return child.canReadLine(); }, 60000));
        QCOMPARE(child.readLine(), QByteArray("asking\n"));
        child.terminate();
        QVERIFY2(child.waitForFinished(60000), "a SIGTERM left the process running");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("ended with the edit\n"));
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

    // The real `harkwell --quit` against a running one that waits for the user: it says so, and
    // waits to say how it ended: 0 once the running one has gone, 1 with the reason when the answer
    // kept it. The running instance is this test, holding the lock and listening on the bus.
    void harkwellQuitWaitsForTheAnswerAndSaysHowItEnded_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("the running one quits") << false << 0 << QByteArray();
        QTest::newRow("the answer keeps it")
            << true << 1 << QByteArray("harkwell: did not quit: ") + SettingsDialog::kStayed + ".\n";
    }
    void harkwellQuitWaitsForTheAnswerAndSaysHowItEnded()
    {
        QFETCH(bool, dropped);
        QFETCH(int, status);
        QFETCH(QByteArray, said);
        PrivateSessionBus bus;
        QVERIFY(!bus.address().isEmpty());
        InstanceLock lock(Paths::instanceLockFile());
        QVERIFY(lock.acquire());
        auto running = std::make_unique<DBusInstanceChannel>(bus.connect(QStringLiteral("running")));
        QVERIFY(running->listen());
        QStringList taken;
        connect(running.get(), &InstanceChannel::actionRequested, this, [&](const QString& action) { taken << action; });
        running->setNotes([](const QString& action) {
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
        QTRY_VERIFY_WITH_TIMEOUT(later.canReadLine(), 60000);
        QCOMPARE(later.readLine(), QByteArray("harkwell: waiting for your answer in Settings\n"));
        QCOMPARE(taken, QStringList{"quit"});
        QVERIFY(later.state() != QProcess::NotRunning);  // it waits for the answer
        if (dropped)
            running->tellQuitDropped(QString::fromLatin1(SettingsDialog::kStayed));
        else
            running.reset();  // the name goes with the running one
        QTRY_COMPARE_WITH_TIMEOUT(later.state(), QProcess::NotRunning, 60000);
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), status);
        const QByteArray errors = later.readAllStandardError();
        QVERIFY2(said.isEmpty() ? !errors.contains("did not quit") : errors.contains(said), errors.constData());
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
