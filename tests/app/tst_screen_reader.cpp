// What a screen reader hears of the Settings window and the search panel, read as Orca reads it:
// over the accessibility bus, from a process of its own, while the windows are up on the virtual
// display. The in-process checks of the same names (support/AccessibleNames.h) ask Qt directly,
// past the bridge that turns them into roles, names, relations and states on the bus.

#include "settings/SettingsFixture.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindowController.h"
#include "support/PrivateSessionBus.h"
#include "support/ProgramLifetime.h"
#include "support/TestOpening.h"
#include "vault/SearchFixture.h"

#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/filemanager/FakeFileManager.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/workspace/FakeWorkspace.h"
#include "vault/SearchIndex.h"
#include "vault/SearchWindowController.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// A bound on what the bridge, the registry and the reader take on a loaded machine; each wait ends
// as soon as it holds.
constexpr int kWait = 20000;

SpawnProcessRunner childProcesses;

// The accessibility bus of a desktop session, launched on the test's own session bus as a desktop
// launches it on the user's: the launcher owns org.a11y.Bus there, runs the bus itself, and the
// registry the screen reader lists applications through is started on that bus when first asked.
class AccessibilityBus {
public:
    AccessibilityBus()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its socket goes under the runtime folder; the desktop's settings it reads stay in memory.
        environment.insert("XDG_RUNTIME_DIR", m_dir.path());
        environment.insert("HOME", m_dir.path());
        environment.insert("GSETTINGS_BACKEND", "memory");
        m_launcher.setProcessEnvironment(environment);
        m_launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_launcher.start(HARKWELL_ATSPI_LAUNCHER, {"--launch-immediately"});
    }
    ~AccessibilityBus()
    {
        m_launcher.terminate();
        if (!m_launcher.waitForFinished(5000)) {
            m_launcher.kill();
            m_launcher.waitForFinished(5000);
        }
    }
    bool started() { return m_dir.isValid() && m_launcher.waitForStarted(10000); }

private:
    QTemporaryDir m_dir;
    QProcess m_launcher;
};

// One reading of the window titled `title`: every control shown, as the reader script gives it. An
// event loop of its own answers the reader's questions as they come, one at a time, on this thread;
// QTest::qWaitFor would sleep between its rounds and let each of the hundreds wait.
QJsonArray readWindow(const QString& title)
{
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&reader, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(kWait, &loop, &QEventLoop::quit);
    reader.start("/usr/bin/python3", {HARKWELL_ATSPI_TREE, QCoreApplication::applicationName(), title});
    loop.exec();
    if (reader.state() != QProcess::NotRunning) {
        reader.kill();
        reader.waitForFinished(5000);
        return {};
    }
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
}

// The window as read once it is on the bus: the bridge registers the application, and a window
// newly shown reaches the registry, a moment after it is shown.
QJsonArray heard(const QString& title)
{
    QJsonArray read;
    // An empty reading after the wait is the caller's failure to report.
    [[maybe_unused]] const bool shown = QTest::qWaitFor(
        [&] {
            read = readWindow(title);
            return !read.isEmpty();
        },
        kWait);
    return read;
}

// A label's words as they are spoken, without the colon a form puts after them.
QString spoken(QString text)
{
    text = text.trimmed();
    if (text.endsWith(u':'))
        text.chop(1);
    return text;
}

// Each control of `role` as "name [labels]", for a failure's message.
QString controlsOf(const QJsonArray& read, const QString& role)
{
    QStringList found;
    for (const QJsonValue& control : read)
        if (control["role"].toString() == role) {
            QStringList labels;
            for (const QJsonValue& label : control["labelledBy"].toArray())
                labels << label.toString();
            found << "“" + control["name"].toString() + "” [" + labels.join(", ") + "]";
        }
    return found.isEmpty() ? "no " + role + " at all" : role + ": " + found.join("; ");
}

// The filter buttons the bus says are on, by name.
QStringList filtersHeardOn(const QJsonArray& read)
{
    QStringList filters;
    for (const SearchIndex::FilterGroup& group : SearchIndex::filterGroups())
        filters << group.label;
    QStringList on;
    for (const QJsonValue& control : read)
        if (filters.contains(control["name"].toString()) && control["states"].toArray().contains(QJsonValue("checked")))
            on << control["name"].toString();
    return on;
}

}  // namespace

class ScreenReaderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // Each control heard by the label beside it: a field by its own name; a drop-down by its label
    // relation, which screen readers read first, since Qt on Linux names it by its current value
    // whatever name it was given.
    void settingsControlsAreHeardByTheirLabels_data()
    {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("label");
        QTest::newRow("refresh interval") << QString("Scanning") << QString("text") << QString("Refresh interval");
        QTest::newRow("menu window") << QString("Scanning") << QString("text") << QString("Menu window");
        QTest::newRow("search index window") << QString("Scanning") << QString("text") << QString("Search index window");
        QTest::newRow("time basis") << QString("Scanning") << QString("combo box") << QString("Time basis");
        QTest::newRow("additional paths") << QString("Paths") << QString("text") << QString("Additional paths");
        QTest::newRow("auto-stop minutes") << QString("Recording") << QString("text") << QString("Auto-stop");
        QTest::newRow("default source") << QString("Recording") << QString("combo box") << QString("Default source");
        QTest::newRow("microphone") << QString("Recording") << QString("combo box") << QString("Microphone");
        QTest::newRow("echo cancellation") << QString("Recording") << QString("combo box") << QString("Echo cancellation");
        QTest::newRow("after-transcript command")
            << QString("Captures") << QString("text") << QString("After a transcript, run a command");
    }
    void settingsControlsAreHeardByTheirLabels()
    {
        QFETCH(QString, tab);
        QFETCH(QString, role);
        QFETCH(QString, label);
        // One window for every row, read once a tab: a reading walks the whole page over the bus.
        if (!m_settings) {
            m_settings = std::make_unique<SettingsFixture>();
            m_settingsWindow = std::make_unique<SettingsWindowController>(m_settings->services());
            m_settingsWindow->show();
        }
        if (!m_tabsHeard.contains(tab)) {
            QTabWidget* tabs = m_settingsWindow->view()->tabs();
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == tab)
                    tabs->setCurrentIndex(i);
            QCOMPARE(tabs->tabText(tabs->currentIndex()), tab);
            m_tabsHeard.insert(tab, heard(m_settingsWindow->window()->windowTitle()));
        }
        const QJsonArray read = m_tabsHeard.value(tab);
        QVERIFY2(!read.isEmpty(), "the window never came on the accessibility bus");
        const bool named = std::any_of(read.begin(), read.end(), [&](const QJsonValue& control) {
            if (control["role"].toString() != role)
                return false;
            if (role != "combo box" && spoken(control["name"].toString()) == label)
                return true;
            const QJsonArray labels = control["labelledBy"].toArray();
            return role == "combo box" && std::any_of(labels.begin(), labels.end(), [&](const QJsonValue& by) {
                return spoken(by.toString()) == label;
            });
        });
        QVERIFY2(named, qPrintable("no " + role + " heard as “" + label + "”: " + controlsOf(read, role)));
    }

    // The filter buttons are on and off as the search is, and the bus says so.
    void theFilterButtonsSayWhichIsOn()
    {
        SearchHome home;
        FakeWorkspace workspace;
        TestOpening opening{workspace};
        FakeFileManager fileManager;
        FakeMailComposer mail;
        FakeNotifications notifications;
        SearchFileActions::Services services{
            fileManager, mail, childProcesses, [] { return std::optional<QString>(); }, &notifications, &programCopies()};
        services.opening = &opening.opening;
        SearchWindowController controller(
            home.settings, [] { return QList<FileEntry>{}; }, services);
        const std::unique_ptr<FileScanner> scanner = home.scanner();
        controller.setScanner(scanner.get());
        controller.show();
        QWidget* panel = controller.panel();
        QPushButton* doc = nullptr;
        for (QPushButton* button : panel->findChildren<QPushButton*>())
            if (button->text() == "doc")
                doc = button;
        QVERIFY(doc);

        QJsonArray read = heard(panel->windowTitle());
        // Qt gives a button that stays on the role of a check box, which a screen reader says is
        // checked or not checked.
        QVERIFY2(controlsOf(read, "check box").contains("“doc”"), qPrintable(controlsOf(read, "check box")));
        QCOMPARE(filtersHeardOn(read), QStringList());
        doc->click();
        QCOMPARE(filtersHeardOn(readWindow(panel->windowTitle())), QStringList{"doc"});
        doc->click();
        QCOMPARE(filtersHeardOn(readWindow(panel->windowTitle())), QStringList());
    }

    void cleanupTestCase()
    {
        m_settingsWindow.reset();
        m_settings.reset();
    }

private:
    std::unique_ptr<SettingsFixture> m_settings;
    std::unique_ptr<SettingsWindowController> m_settingsWindow;
    QHash<QString, QJsonArray> m_tabsHeard;
};

int main(int argc, char** argv)
{
    // Before the application exists: Qt's bridge looks for the accessibility bus on the first session
    // bus it connects to, and without a screen reader running it reports there only when told to.
    PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        qCritical("no private session bus: dbus-daemon did not start");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    AccessibilityBus accessibility;
    if (!accessibility.started()) {
        qCritical("no accessibility bus: %s did not start (at-spi2-core)", HARKWELL_ATSPI_LAUNCHER);
        return 1;
    }
    QApplication app(argc, argv);
    ScreenReaderTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screen_reader.moc"
