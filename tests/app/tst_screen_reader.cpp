// What a screen reader hears of the Settings window, the search panel and the recorder, read as
// Orca reads it, and what its actions do: over the accessibility bus, from a process of its own,
// while the windows are up on the virtual display. The in-process checks of the same names
// (support/AccessibleNames.h) ask Qt directly, past the bridge that turns them into roles, names,
// relations and states on the bus.

#include "recording/SessionFixture.h"
#include "settings/SettingsFixture.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindowController.h"
#include "support/AccessibilityBus.h"
#include "support/PrivateSessionBus.h"
#include "support/ProgramLifetime.h"
#include "support/TestOpening.h"
#include "vault/SearchFixture.h"

#include "foundation/HotkeyNames.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/filemanager/FakeFileManager.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/workspace/FakeWorkspace.h"
#include "recording/RecorderWindowController.h"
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
#include <QTest>
#include <QTimer>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// A bound on what the bridge, the registry and the reader take on a loaded machine; each wait ends
// as soon as it holds.
constexpr int kWait = 20000;

SpawnProcessRunner childProcesses;

// What one of the scripts over the bus printed, given this application's name first. An event loop
// of its own answers the script's questions as they come, one at a time, on this thread;
// QTest::qWaitFor would sleep between its rounds and let each of the hundreds wait.
QByteArray overTheBus(const QString& script, const QStringList& arguments)
{
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QEventLoop loop;
    QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&reader, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(kWait, &loop, &QEventLoop::quit);
    reader.start("/usr/bin/python3", QStringList{script, QCoreApplication::applicationName()} + arguments);
    loop.exec();
    if (reader.state() != QProcess::NotRunning) {
        reader.kill();
        reader.waitForFinished(5000);
        return {};
    }
    return reader.readAllStandardOutput();
}

// One reading of the window titled `title`: every control shown, as the reader script gives it.
QJsonArray readWindow(const QString& title) { return QJsonDocument::fromJson(overTheBus(HARKWELL_ATSPI_TREE, {title})).array(); }

// A screen reader's user doing the first action of the control named `name` (what Orca does on
// Enter or Space): whether the application said it was done.
bool actOn(const QString& title, const QString& name)
{
    const QJsonObject answer = QJsonDocument::fromJson(overTheBus(HARKWELL_ATSPI_USER, {title, "press", name})).object();
    if (!answer["done"].toBool())
        qWarning("not done: %s", qPrintable(answer["why"].toString()));
    return answer["done"].toBool();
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

// The scope buttons the bus says are on, by name.
QStringList scopesHeardOn(const QJsonArray& read)
{
    QStringList on;
    for (const QJsonValue& control : read)
        if (control["role"].toString() == "check box" && control["states"].toArray().contains(QJsonValue("checked"))
            && SearchIndex::scopeFromRaw(control["name"].toString()))
            on << control["name"].toString();
    return on;
}

// Every control the keyboard stops at that a screen reader has nothing to call: no name and no
// label; a drop-down, which Qt names by its value, without a label. Each as "role “name”".
QStringList unnamedFocusStops(const QJsonArray& read)
{
    QStringList unnamed;
    for (const QJsonValue& control : read) {
        if (!control["states"].toArray().contains(QJsonValue("focusable")) || !control["labelledBy"].toArray().isEmpty())
            continue;
        const QString role = control["role"].toString();
        if (role == "combo box" || control["name"].toString().trimmed().isEmpty())
            unnamed << role + " “" + control["name"].toString() + "”";
    }
    return unnamed;
}

// A search panel over the vault's files, shown.
struct SearchPanel {
    SearchHome home;
    FakeWorkspace workspace;
    TestOpening opening{workspace};
    FakeFileManager fileManager;
    FakeMailComposer mail;
    FakeNotifications notifications;
    std::unique_ptr<FileScanner> scanner = home.scanner();
    std::unique_ptr<SearchWindowController> controller;

    SearchPanel()
    {
        SearchFileActions::Services services{
            fileManager, mail, childProcesses, [] { return std::optional<QString>(); }, &notifications, &programCopies()};
        services.opening = &opening.opening;
        controller = std::make_unique<SearchWindowController>(
            home.settings, [] { return QList<FileEntry>{}; }, services);
        controller->setScanner(scanner.get());
        controller->show();
    }
    QString title() const { return controller->panel()->windowTitle(); }
    QPushButton* button(const QString& text) const
    {
        for (QPushButton* button : controller->panel()->findChildren<QPushButton*>())
            if (button->text() == text)
                return button;
        return nullptr;
    }
};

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
        const QJsonArray read = settingsTabHeard(tab);
        QVERIFY2(!read.isEmpty(), qPrintable("no tab " + tab + ", or the window never came on the accessibility bus"));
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
        SearchPanel panel;
        QPushButton* doc = panel.button("doc");
        QVERIFY(doc);

        QJsonArray read = heard(panel.title());
        // Qt gives a button that stays on the role of a check box, which a screen reader says is
        // checked or not checked.
        QVERIFY2(controlsOf(read, "check box").contains("“doc”"), qPrintable(controlsOf(read, "check box")));
        QCOMPARE(filtersHeardOn(read), QStringList());
        QCOMPARE(unnamedFocusStops(read), QStringList());
        doc->click();
        QCOMPARE(filtersHeardOn(readWindow(panel.title())), QStringList{"doc"});
        doc->click();
        QCOMPARE(filtersHeardOn(readWindow(panel.title())), QStringList());
    }

    // A screen reader's action on a filter or scope button (Qt offers "Toggle" for a button that
    // stays on) does what a click does: the search follows, and the bus says what the search is.
    void actingOnAFilterButtonDoesWhatAClickDoes_data()
    {
        QTest::addColumn<QStringList>("acted");
        QTest::addColumn<QStringList>("filters");  // the extensions searched for after, sorted
        QTest::addColumn<QString>("scope");
        QTest::newRow("a filter") << QStringList{"doc"} << QStringList{"doc", "docx", "odt"} << "All";
        QTest::newRow("a filter on and off") << QStringList{"doc", "md", "doc"} << QStringList{"md"} << "All";
        QTest::newRow("a scope") << QStringList{"Inbox"} << QStringList() << "Inbox";
        // A click on the scope already chosen keeps it chosen.
        QTest::newRow("the scope already chosen") << QStringList{"All"} << QStringList() << "All";
    }
    void actingOnAFilterButtonDoesWhatAClickDoes()
    {
        QFETCH(QStringList, acted);
        QFETCH(QStringList, filters);
        QFETCH(QString, scope);
        SearchPanel panel;
        QVERIFY2(!heard(panel.title()).isEmpty(), "the panel never came on the accessibility bus");
        for (const QString& name : acted)
            QVERIFY(actOn(panel.title(), name));

        SearchIndex& search = *panel.controller->searchIndex();
        QStringList searched;
        QTRY_VERIFY2_WITH_TIMEOUT((searched = search.activeExtFilters().values(), searched.sort(), searched == filters),
            qPrintable("searched for: " + searched.join(", ")), kWait);
        QCOMPARE(SearchIndex::toRawValue(search.scope()), scope);
        const QJsonArray read = readWindow(panel.title());
        QStringList groupsOn;
        for (const SearchIndex::FilterGroup& group : SearchIndex::filterGroups())
            if (filters.contains(group.extensions.first()))
                groupsOn << group.label;
        QCOMPARE(filtersHeardOn(read), groupsOn);
        QCOMPARE(scopesHeardOn(read), QStringList{scope});
    }

    // Tab moves from control to control of every tab, and the footer, and each stop is one a
    // screen reader can say: nothing the keyboard rests on is heard as a blank.
    void noSettingsFocusStopIsUnnamed()
    {
        QTabWidget* tabs = settingsWindow().view()->tabs();
        QStringList unnamed;
        for (int i = 0; i < tabs->count(); ++i) {
            const QJsonArray read = settingsTabHeard(tabs->tabText(i));
            QVERIFY2(!read.isEmpty(), "the window never came on the accessibility bus");
            for (const QString& control : unnamedFocusStops(read))
                unnamed << tabs->tabText(i) + ": " + control;
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u'\n')));
    }

    // The recorder's drop-down is heard by the label beside it, not only by the source it holds,
    // and every other control by its name.
    void theRecorderIsHeardByItsLabels()
    {
        SessionFixture f;
        HotkeyNames keyNames;
        RecorderWindowController controller(*f.session, f.settings, keyNames);
        const std::unique_ptr<QWidget> panel(controller.makePanel());
        panel->show();
        const QJsonArray read = heard(panel->windowTitle());
        QVERIFY2(!read.isEmpty(), "the recorder never came on the accessibility bus");
        QVERIFY2(unnamedFocusStops(read).isEmpty(), qPrintable(unnamedFocusStops(read).join(", ")));
        const bool labelled = std::any_of(read.begin(), read.end(), [](const QJsonValue& control) {
            const QJsonArray labels = control["labelledBy"].toArray();
            return control["role"].toString() == "combo box"
                   && std::any_of(
                       labels.begin(), labels.end(), [](const QJsonValue& by) { return spoken(by.toString()) == "Source"; });
        });
        QVERIFY2(labelled, qPrintable(controlsOf(read, "combo box")));
    }

    void cleanupTestCase()
    {
        m_settingsWindow.reset();
        m_settings.reset();
    }

private:
    // One Settings window for every test, shown.
    SettingsWindowController& settingsWindow()
    {
        if (!m_settings) {
            m_settings = std::make_unique<SettingsFixture>();
            m_settingsWindow = std::make_unique<SettingsWindowController>(m_settings->services());
            m_settingsWindow->show();
        }
        return *m_settingsWindow;
    }

    // The Settings window on its tab titled `tab`, as heard; empty when no tab has that title.
    // Each tab is read once: a reading walks the whole page over the bus.
    QJsonArray settingsTabHeard(const QString& tab)
    {
        if (!m_tabsHeard.contains(tab)) {
            QTabWidget* tabs = settingsWindow().view()->tabs();
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == tab)
                    tabs->setCurrentIndex(i);
            if (tabs->tabText(tabs->currentIndex()) != tab)
                return {};
            m_tabsHeard.insert(tab, heard(settingsWindow().window()->windowTitle()));
        }
        return m_tabsHeard.value(tab);
    }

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
