// Pictures of every surface a person sees, for looking at before a change lands: the tray icon in
// each state on light and dark panels, the menu with every section filled and its submenus open
// (the outbox by day and folder among them, a listing cut short), the menu's own window for desktops without a tray,
// the recorder panel in the app's colour, the search panel in both modes, the welcome window with
// its vaults, every tab of the settings window at the size it opens with and at its smallest under
// two styles, every sheet, each state of pairing, every alert over the window it belongs to, and
// the notice a desktop without a tray gets; the search panel (with a name in Japanese), the menu's
// window and the settings window again at the 11 and 12 pt fonts desktops set. Each picture is
// taken once its surface has what it shows; nothing pictured may speak of what only a Mac has, be
// cut short by the room it got or read at less than 4.5 : 1 as drawn. They are written under the
// build tree's artifacts folder.

#include "../recording/SessionFixture.h"
#include "../settings/SettingsFixture.h"
#include "../vault/SearchFixture.h"
#include "../vault/VaultFixture.h"
#include "app/AppRelaunch.h"
#include "app/Brand.h"
#include "app/ContentView.h"
#include "app/HarkwellApp.h"
#include "app/MenuBarLabel.h"
#include "app/MenuRenderer.h"
#include "app/MenuWindow.h"
#include "foundation/HotkeyNames.h"
#include "foundation/WatchedFolder.h"
#include "onboarding/ActionCard.h"
#include "onboarding/CreateVaultSheet.h"
#include "onboarding/VaultDetection.h"
#include "onboarding/WelcomeView.h"
#include "onboarding/WelcomeWindowController.h"
#include "platform/childprocess/ProcessError.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/dialogs/DialogFolderChooser.h"
#include "platform/dialogs/FakeFolderChooser.h"
#include "platform/filemanager/FakeFileManager.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/paths/Paths.h"
#include "platform/workspace/FakeWorkspace.h"
#include "recording/RecorderWindowController.h"
#include "settings/MirelonSection.h"
#include "settings/SettingsWindowController.h"
#include "settings/SyncSheet.h"
#include "settings/WatchedFoldersSection.h"
#include "support/ShownTexts.h"
#include "support/TestOpening.h"
#include "support/TextChecks.h"
#include "support/WidgetShot.h"
#include "vault/SearchIndex.h"
#include "vault/SearchTextField.h"
#include "vault/SearchView.h"
#include "vault/SearchWindowController.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <tuple>

using namespace harkwell;
using test::Shade;

namespace {

const QDateTime kNow(QDate(2026, 3, 4), QTime(14, 30));

FileEntry entry(const QString& relative, const QDateTime& when, FileEntry::Source source = FileEntry::Source::Vault)
{
    FileEntry file;
    file.id = QUuid::createUuid();
    file.setRelativePath(relative);
    file.setFilename(relative.section('/', -1));
    file.setParentFolder(relative.section('/', -2, -2));
    file.modificationDate = file.creationDate = when;
    file.setFullPath(QUrl::fromLocalFile("/vault/" + relative));
    file.source = source;
    return file;
}

// What a watched folder on a share says when the user's process limit lets no file helper start.
QString helperRefused()
{
    return ProcessError::notStarted("/proc/self/exe", EAGAIN).startFailureOf(QStringLiteral("the file helper"));
}

// Every section of the menu with something in it.
ContentView::Inputs fullInputs()
{
    ContentView::Inputs inputs;
    inputs.recording.state = {RecordingState::Kind::Recording, {}};
    inputs.recording.source = RecordingSource::allAudio();
    inputs.recording.elapsed = 754;
    inputs.recording.warnings = {{RecordingWarning::Kind::MicrophoneSilent,
        "No sound is reaching harkwell from the microphone (USB Microphone). Check that it is not muted, or pick "
        "another microphone in Settings > Recording."}};
    inputs.recording.lastResult = QStringLiteral("Sent 260303-101500 (12 min) to Mirelon");
    RecordingSidecar unfinished;
    unfinished.id = QStringLiteral("260302-091000");
    inputs.recording.pendingRecovery = {unfinished};

    VaultMenu::Lists& lists = inputs.vault.lists;
    for (int i = 0; i < 5; ++i)
        lists.today << entry(QString("Projects/plan-%1.md").arg(i), kNow.addSecs(-600 * i));
    lists.today << entry(
        "Journal/a-rather-long-note-name-that-goes-on-and-on-about-the-quarterly-planning-meeting.md", kNow.addSecs(-4000));
    for (int day = 1; day <= 4; ++day)
        for (int i = 0; i < 3; ++i)
            lists.recent << entry(QString("Notes/day%1-%2.md").arg(day).arg(i), kNow.addDays(-day));
    lists.outbox << entry("_outbox/260303-report/report.pdf", kNow.addDays(-1), FileEntry::Source::Outbox);
    lists.inbox << entry("_inbox/260304-091500.md", kNow.addSecs(-3600), FileEntry::Source::Inbox);
    lists.handoff << entry("_handoff/brief.md", kNow.addDays(-2), FileEntry::Source::Handoff);
    inputs.vault.now = kNow;
    inputs.vault.settings.recentDays = 7;

    inputs.captures.watching = true;
    inputs.captures.snapshot = {1, 1, 3, 1, 6, QStringLiteral("Team sync"), QStringLiteral("260304-091500")};
    inputs.captures.lastPoll = kNow.addSecs(-40);
    inputs.captures.lastNewCapture = kNow.addSecs(-3600);
    inputs.captures.notAnswering = {{QStringLiteral("Share"), kNow.addSecs(-300), helperRefused()}};
    inputs.captures.uploadEnabled = true;
    inputs.captures.isPaired = [] { return false; };
    inputs.captures.now = kNow;
    return inputs;
}

// More outbox files than the menu lists flat: loose files, and delivery folders over three days,
// two of them with a manifest.
MenuRows groupedOutboxMenu()
{
    ContentView::Inputs inputs = fullInputs();
    QList<FileEntry>& outbox = inputs.vault.lists.outbox;
    outbox.clear();
    outbox << entry("_outbox/summary.pdf", kNow.addSecs(-1800), FileEntry::Source::Outbox)
           << entry("_outbox/notes.md", kNow.addDays(-2), FileEntry::Source::Outbox);
    const QList<std::pair<QString, int>> folders{
        {"260304-offer-nordic", 3}, {"260303-report", 5}, {"260303-invoice-march", 2}, {"260301-minutes", 6}};
    for (const auto& [folder, files] : folders) {
        const QDate day = *OutboxMenu::folderNameDate(folder);
        for (int i = 0; i < files; ++i)
            outbox << entry(
                QString("_outbox/%1/file-%2.pdf").arg(folder).arg(i), QDateTime(day, QTime(9, i)), FileEntry::Source::Outbox);
        outbox << entry(QString("_outbox/%1/_manifest.md").arg(folder), QDateTime(day, QTime(8, 0)), FileEntry::Source::Outbox);
    }
    ContentView::Actions actions;
    actions.vault.files.manifestFields = [](const QString& folder) -> QMap<QString, QString> {
        if (folder.endsWith(QStringLiteral("260303-report")))
            return {{"Status", "sent"}, {"Kanal", "mail"}, {"Kontakt", "Ada Berg"}, {"\u00c4mne", "March report"}};
        if (folder.endsWith(QStringLiteral("260303-invoice-march")))
            return {{"Status", "draft"}};
        return {};
    };
    return ContentView::build(inputs, actions);
}

// A menu's text as it reads, without the access key's marker.
QString readable(QString text) { return text.remove(QLatin1Char('&')); }

QMenu* submenu(const QMenu* menu, const QString& prefix)
{
    for (const QAction* action : menu->actions())
        if (action->menu() && readable(action->text()).startsWith(prefix))
            return action->menu();
    return nullptr;
}

// The menu and the submenus along one path, opened side by side as a person would see them; a
// null image when a step of the path is not there.
QImage openedMenus(QMenu& root, const QStringList& path, int scale)
{
    root.popup(QPoint(10, 10));
    QList<QMenu*> menus{&root};
    for (const QString& step : path) {
        QMenu* next = submenu(menus.last(), step);
        if (!next)
            break;
        next->popup(QPoint(10, 10));
        menus << next;
    }
    const bool complete = menus.size() == path.size() + 1;
    int width = 0;
    int height = 0;
    for (QMenu* menu : menus) {
        menu->adjustSize();
        width += menu->width() + 4;
        height = std::max(height, menu->height());
    }
    QImage image(QSize(width, height) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    int x = 0;
    for (QMenu* menu : menus) {
        menu->render(&painter, QPoint(x, 0));
        x += menu->width() + 4;
    }
    painter.end();
    for (qsizetype i = menus.size() - 1; i >= 0; --i)
        menus[i]->close();
    return complete ? image : QImage();
}

bool save(const QImage& image, const QString& name, Shade shade, int scale)
{
    return !image.isNull() && image.save(test::screenshotFolder() + "/" + test::screenshotName(name, shade, scale), "PNG");
}

// False, with the words, when the surface names what only a Mac has.
bool saysNothingOfAMac(QWidget* widget, const QString& name)
{
    const QStringList caught = test::macWords(test::shownTexts(widget));
    if (!caught.isEmpty())
        qWarning("%s: %s", qPrintable(name), qPrintable(caught.join(QStringLiteral(" | "))));
    return caught.isEmpty();
}

// False, with what it found, when a text of the surface is cut short by the room it got or reads
// at less than 4.5 : 1 as drawn.
bool textsReadWhole(QWidget* widget, const QString& name)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QStringList found = test::clippedTexts(widget) + test::faintTexts(widget);
    if (!found.isEmpty())
        qWarning("%s: %s", qPrintable(name), qPrintable(found.join(QStringLiteral(" | "))));
    return found.isEmpty();
}

bool shoot(QWidget* widget, const QString& name, Shade shade, int scale)
{
    // Layouts settle on the loop's next turn.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return widget && saysNothingOfAMac(widget, name) && textsReadWhole(widget, name)
           && test::writePng(widget, test::screenshotFolder() + "/" + test::screenshotName(name, shade, scale), scale);
}

// The alert as it shows over its window: the window, and the alert centred on it near its top.
// False when the alert's title does not fit its width with the title bar's buttons.
bool shootOver(QWidget* window, QMessageBox* alert, const QString& name, Shade shade, int scale)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int title = QFontMetrics(bold).horizontalAdvance(alert->windowTitle() + QStringLiteral(" \u2014 harkwell"));
    if (alert->width() < title + 100) {
        qWarning("%s: the alert is %d px wide for a title of %d px", qPrintable(name), alert->width(), title);
        return false;
    }
    if (!saysNothingOfAMac(alert, name) || !saysNothingOfAMac(window, name))
        return false;
    const QSize size(std::max(window->width(), alert->width() + 40), std::max(window->height(), alert->height() + 60));
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(QApplication::palette().color(QPalette::Window).darker(130));
    QPainter painter(&image);
    window->render(&painter, QPoint((size.width() - window->width()) / 2, 0));
    painter.fillRect(QRect(QPoint(), size), QColor(0, 0, 0, 60));
    const QPoint corner((size.width() - alert->width()) / 2, 40);
    painter.setPen(QApplication::palette().color(QPalette::Mid));
    painter.drawRect(QRect(corner - QPoint(1, 1), alert->size() + QSize(1, 1)));
    alert->render(&painter, corner);
    painter.end();
    return save(image, name, shade, scale);
}

QAbstractButton* buttonCalled(QWidget* root, const QString& text)
{
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(root) && readable(button->text()) == text)
            return button;
    return nullptr;
}

// Clicks the button; false when there is none.
bool press(QWidget* root, const QString& text)
{
    QAbstractButton* button = buttonCalled(root, text);
    if (button)
        button->click();
    return button;
}

// The window of this kind on screen now, whatever its parent.
template <typename Window> Window* shownWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<Window*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Answers an alert as the cautious user does: the choice that changes nothing.
void answerNo(QMessageBox* alert)
{
    for (QAbstractButton* button : alert->buttons())
        if (alert->buttonRole(button) == QMessageBox::RejectRole) {
            button->click();
            return;
        }
    qWarning("no way out of the alert \"%s\"", qPrintable(alert->text()));
}

// Runs `ask`, which opens a window of this kind and waits in it, pictures that window once
// `ready` holds for it, and then lets `answer` close it so that `ask` returns. A window that is
// never ready is answered unpictured after a while.
template <typename Window>
bool shootWhileAsked(const std::function<void()>& ask, const std::function<bool(Window*)>& ready,
    const std::function<void(Window*)>& answer, const QString& name, Shade shade, int scale,
    const std::function<bool(Window*)>& picture = {})
{
    bool shot = false;
    QDeadlineTimer patience(10'000);
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        Window* window = shownWindow<Window>();
        if (!window)
            return;
        const bool isReady = ready(window);
        if (!isReady && !patience.hasExpired())
            return;
        look.stop();
        shot = isReady && (picture ? picture(window) : shoot(window, name, shade, scale));
        answer(window);
    });
    look.start();
    ask();
    return shot;
}

VaultCandidate candidate(
    const QString& path, VaultCandidate::Source source, bool markers, bool outbox, std::optional<QDateTime> opened = std::nullopt)
{
    VaultCandidate c;
    c.id = Paths::expandTilde(path);
    c.path = path;
    c.name = QFileInfo(c.id).fileName();
    c.source = source;
    c.hasNookwiseMarkers = markers;
    c.hasOutbox = outbox;
    c.lastOpened = opened;
    return c;
}

// A settings window's world with every section filled as on Linux: paired, uploading, a watched
// folder (and the Voice Memos entry, whose folder is not there), a command after each transcript,
// an app playing and a microphone any program may use.
void fill(test::SettingsFixture& f)
{
    f.pair(true);
    const QString calls = f.home.make(QStringLiteral("Calls"));
    f.store([&](AppSettings& s) {
        s.captureMirelonEnabled = true;
        s.afterTranscriptCommand = QStringLiteral("claude -p \"/inbox\"");
        s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::defaultVoiceMemos(true), WatchedFolder::generic(calls)};
    });
    f.apps = {AudioApp{"org.example.Player", "Player", {}, true}};
    f.inputs = {AudioInputDevice{"builtin", "Built-in Microphone", true}, AudioInputDevice{"usb", "USB Microphone", false}};
    f.home.writeFile(QStringLiteral("Calls/standup.m4a"), "audio");
    f.microphone.setAuthorization(MicrophoneAuthorization::Authorized);
}

// The services as the app wires them, with its colour.
SettingsServices appServices(test::SettingsFixture& f)
{
    SettingsServices services = f.services();
    services.app.accent = Brand::accent(QApplication::palette());
    return services;
}

void settle(QWidget* window)
{
    if (window->layout())
        window->layout()->activate();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Whether any watched folder's row still waits for its check.
bool checking(QWidget* window)
{
    const QList<QLabel*> labels = window->findChildren<QLabel*>(QStringLiteral("summary"));
    return std::any_of(labels.begin(), labels.end(), [](QLabel* label) { return label->text().endsWith(u'\u2026'); });
}

// The desktop's font at a size of its own, for as long as it lives.
class FontScope {
public:
    explicit FontScope(qreal points) : m_font(QApplication::font())
    {
        QFont font = m_font;
        font.setPointSizeF(points);
        QApplication::setFont(font);
    }
    ~FontScope() { QApplication::setFont(m_font); }
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

private:
    QFont m_font;
};

// A style, and a font that many desktops make larger, for as long as it lives.
class StyleScope {
public:
    StyleScope(const QString& style, qreal fontScale) : m_style(QApplication::style()->name()), m_font(QApplication::font())
    {
        m_set = QApplication::setStyle(style) != nullptr;
        QFont font = m_font;
        font.setPointSizeF(font.pointSizeF() * fontScale);
        QApplication::setFont(font);
    }
    ~StyleScope()
    {
        QApplication::setFont(m_font);
        QApplication::setStyle(m_style);
    }
    StyleScope(const StyleScope&) = delete;
    StyleScope& operator=(const StyleScope&) = delete;
    bool isSet() const { return m_set; }

private:
    QString m_style;
    QFont m_font;
    bool m_set = false;
};

}  // namespace

class GalleryTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void gallery_data()
    {
        QTest::addColumn<Shade>("shade");
        QTest::addColumn<int>("scale");
        for (const Shade shade : {Shade::Light, Shade::Dark})
            for (const int scale : {1, 2})
                QTest::addRow("%s@%dx", shade == Shade::Light ? "light" : "dark", scale) << shade << scale;
    }

    void gallery()
    {
        QFETCH(Shade, shade);
        QFETCH(int, scale);
        const test::ShadeScope palette(shade);

        // The tray icon on the panel colours desktops use.
        const QColor panel = shade == Shade::Light ? QColor(0xf2f2f2) : QColor(0x242424);
        const QList<std::pair<QString, MenuBarLabel::Content>> states{{"tray-zero", MenuBarLabel::content(false, 0, 0)},
            {"tray-count", MenuBarLabel::content(false, 0, 7)}, {"tray-two-digits", MenuBarLabel::content(false, 0, 42)},
            {"tray-many", MenuBarLabel::content(false, 0, 348)}, {"tray-recording", MenuBarLabel::content(true, 754, 7)}};
        // At 22 points above, at the 16 of a 1x GNOME panel below.
        QImage strip(QSize(states.size() * 30, 54) * scale, QImage::Format_ARGB32_Premultiplied);
        strip.setDevicePixelRatio(scale);
        strip.fill(panel);
        {
            QPainter painter(&strip);
            for (qsizetype i = 0; i < states.size(); ++i) {
                painter.drawPixmap(QPoint(int(i) * 30 + 4, 4), MenuBarLabel::render(states[i].second, 22, scale));
                painter.drawPixmap(QPoint(int(i) * 30 + 7, 34), MenuBarLabel::render(states[i].second, 16, scale));
            }
        }
        QVERIFY(save(strip, "tray-icons", shade, scale));

        // The menu, with the Vault, Today, Recent and a day open.
        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render(ContentView::build(fullInputs(), {}));
        QVERIFY(save(openedMenus(root, {}, scale), "menu", shade, scale));
        QVERIFY(save(openedMenus(root, {"Vault", "Today"}, scale), "menu-vault-today", shade, scale));
        QVERIFY(save(openedMenus(root, {"Vault", "Recent", "Yesterday"}, scale), "menu-vault-recent", shade, scale));
        QVERIFY(save(openedMenus(root, {"Vault", "Outbox"}, scale), "menu-vault-outbox", shade, scale));
        // A vault that refuses the new captures: the captures section says so, and since when.
        ContentView::Inputs refusing = fullInputs();
        refusing.captures.vaultRefusal = CaptureStatus::VaultRefusal{kNow.addSecs(-900), QStringLiteral("Read-only file system")};
        QMenu refused;
        MenuRenderer refusedRenderer(&refused);
        refusedRenderer.render(ContentView::build(refusing, {}));
        QVERIFY(save(openedMenus(refused, {}, scale), "menu-vault-refused", shade, scale));
        // A listing of the vault cut short: the Vault submenu says so above its counts.
        ContentView::Inputs partial = fullInputs();
        partial.vault.lists.whole = false;
        QMenu cut;
        MenuRenderer cutRenderer(&cut);
        cutRenderer.render(ContentView::build(partial, {}));
        QVERIFY(save(openedMenus(cut, {"Vault"}, scale), "menu-vault-partial", shade, scale));

        // The outbox by day, then by delivery folder, with a manifest's fields.
        QMenu grouped;
        MenuRenderer groupedRenderer(&grouped);
        groupedRenderer.render(groupedOutboxMenu());
        QVERIFY(save(
            openedMenus(grouped, {"Vault", "Outbox", "Yesterday", "260303-report"}, scale), "menu-outbox-grouped", shade, scale));
        QVERIFY(save(openedMenus(grouped, {"Vault", "Outbox", "(loose)"}, scale), "menu-outbox-loose", shade, scale));

        // The same rows in the window desktops without a tray get.
        MenuWindow window;
        window.render(ContentView::build(fullInputs(), {}));
        window.show();
        QTRY_VERIFY(window.isVisible() && !window.findChildren<QPushButton*>().isEmpty());
        QVERIFY(shoot(&window, "menu-window", shade, scale));
        window.close();

        recorder(shade, scale);
        noTrayNotice(shade, scale);
        search(shade, scale);
        welcome(shade, scale);
    }

    // At the larger sizes desktops set their font to: the search panel in both modes (with a name in
    // Japanese), the menu's window and the settings window with a refused field, every text whole
    // and readable.
    void fontSizes_data()
    {
        QTest::addColumn<qreal>("points");
        QTest::addColumn<Shade>("shade");
        for (const qreal points : {11.0, 12.0})
            for (const Shade shade : {Shade::Light, Shade::Dark})
                QTest::addRow("%g pt, %s", points, shade == Shade::Light ? "light" : "dark") << points << shade;
    }
    void fontSizes()
    {
        QFETCH(qreal, points);
        QFETCH(Shade, shade);
        const FontScope font(points);
        const test::ShadeScope palette(shade);
        const QString suffix = QStringLiteral("-%1pt").arg(points);
        search(shade, 1, suffix);

        MenuWindow window;
        ContentView::Inputs inputs = fullInputs();
        inputs.recording.state = {RecordingState::Kind::Failed,
            QStringLiteral("Could not start recording: No PipeWire audio server is running; start it and press Record again.")};
        window.render(ContentView::build(inputs, {}));
        window.show();
        QTRY_VERIFY(window.isVisible() && !window.findChildren<QPushButton*>().isEmpty());
        QVERIFY(textsReadWhole(&window, "menu-window" + suffix));
        QVERIFY(shoot(&window, "menu-window" + suffix, shade, 1));
        window.close();

        // A folder and its files named right to left, among the others: each row starts where the
        // menu's rows start, the count after the name.
        const QString meetings = QStringLiteral("\u05e4\u05d2\u05d9\u05e9\u05d5\u05ea");
        ContentView::Inputs rightToLeft = fullInputs();
        for (int i = 0; i < 16; ++i)
            rightToLeft.vault.lists.today << entry(QString("%1/%1 %2.md").arg(meetings).arg(i + 1), kNow.addSecs(-60 * i));
        QMenu menu;
        MenuRenderer renderer(&menu);
        renderer.render(ContentView::build(rightToLeft, {}));
        QVERIFY(
            save(openedMenus(menu, {"Vault", "Today", QChar(0x2068) + meetings}, 1), "menu-right-to-left" + suffix, shade, 1));

        test::SettingsFixture f;
        fill(f);
        SettingsWindowController controller(appServices(f));
        controller.show();
        QDialog* settings = controller.window();
        QTabWidget* tabs = controller.view()->tabs();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            settle(settings);
            const QString name = "settings-" + readable(tabs->tabText(i)).toLower() + suffix;
            QVERIFY(textsReadWhole(settings, name));
            QVERIFY(shoot(settings, name, shade, 1));
        }
        // A refused number and a refused vault, each with its reason.
        for (const auto& [tab, field, typed] :
            {std::tuple{"Scanning", "recentDays", "-5"}, std::tuple{"General", "vaultPath", "~/No such vault"}}) {
            for (int i = 0; i < tabs->count(); ++i)
                if (readable(tabs->tabText(i)) == QLatin1String(tab))
                    tabs->setCurrentIndex(i);
            auto* edit = settings->findChild<QLineEdit*>(QString::fromLatin1(field));
            QVERIFY(edit);
            edit->selectAll();
            QTest::keyClicks(edit, QString::fromUtf8(typed));
            QTRY_VERIFY(!controller.view()->saveButton()->isEnabled());
            if (auto* reason = settings->findChild<QLabel*>(QString::fromLatin1(field) + "Reason"))
                QTRY_VERIFY(reason->isVisibleTo(settings));  // once the disk has answered
            settle(settings);
            const QString name = QStringLiteral("settings-refused-") + QString::fromLatin1(field) + suffix;
            QVERIFY(textsReadWhole(settings, name));
            QVERIFY(shoot(settings, name, shade, 1));
        }
        controller.view()->discardEdits();
    }

    // Every tab at the size the window opens with and at its smallest, under Fusion and under the
    // Windows style with a larger font; with its sheets and its question on leaving with edits.
    void settings_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<qreal>("fontScale");
        QTest::addColumn<Shade>("shade");
        for (const Shade shade : {Shade::Light, Shade::Dark}) {
            const char* name = shade == Shade::Light ? "light" : "dark";
            QTest::addRow("Fusion, %s", name) << "Fusion" << 1.0 << shade;
            QTest::addRow("Windows, larger font, %s", name) << "Windows" << 1.15 << shade;
        }
    }
    void settings()
    {
        QFETCH(QString, style);
        QFETCH(qreal, fontScale);
        QFETCH(Shade, shade);
        const StyleScope styled(style, fontScale);
        QVERIFY2(styled.isSet(), qPrintable(style));
        const test::ShadeScope palette(shade);
        const bool fusion = style == QStringLiteral("Fusion");
        const QString prefix = QStringLiteral("settings-") + style.toLower();

        test::SettingsFixture f;
        fill(f);
        // For one picture, the watched folder's file helper cannot start.
        const QString callsId = WatchedFolder::generic(f.home.path() + QStringLiteral("/Calls")).id;
        bool refused = false;
        SettingsServices services = appServices(f);
        services.notAnsweringSince = [&](const QString& folderId) -> std::optional<QDateTime> {
            return refused && folderId == callsId ? std::optional<QDateTime>(kNow.addSecs(-300)) : std::nullopt;
        };
        services.notAnsweringReason
            = [&](const QString& folderId) { return refused && folderId == callsId ? helperRefused() : QString(); };
        SettingsWindowController controller(services);
        controller.show();
        QDialog* window = controller.window();
        QVERIFY(window && window->isVisible());
        QTabWidget* tabs = controller.view()->tabs();
        const QSize opened = window->size();
        for (const bool smallest : {false, true}) {
            window->resize(smallest ? window->minimumSize() : opened);
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                QTRY_VERIFY(!checking(window));
                settle(window);
                const QString name
                    = prefix + u'-' + readable(tabs->tabText(i)).toLower() + (smallest ? QStringLiteral("-smallest") : QString());
                QVERIFY(shoot(window, name, shade, 1));
                if (fusion && !smallest)
                    QVERIFY(shoot(window, name, shade, 2));
            }
        }
        window->resize(opened);
        tabs->setCurrentIndex(0);
        settle(window);
        if (fusion) {
            // After a save, with Save holding the focus; then Ctrl+Tab from a field, the focus on the tabs.
            window->activateWindow();
            controller.view()->save();
            controller.view()->saveButton()->setFocus(Qt::TabFocusReason);
            settle(window);
            QVERIFY(shoot(window, prefix + QStringLiteral("-saved"), shade, 1));
            QVERIFY(shoot(window, prefix + QStringLiteral("-saved"), shade, 2));
            auto* field = tabs->currentWidget()->findChild<QLineEdit*>();
            QVERIFY(field);
            field->setFocus(Qt::MouseFocusReason);
            QTest::keyClick(field, Qt::Key_Tab, Qt::ControlModifier);
            settle(window);
            QVERIFY(shoot(window, prefix + QStringLiteral("-tab-focus"), shade, 1));
            // A save of what waits for the next start (the refresh interval) offers the restart.
            tabs->setCurrentIndex(2);
            auto* interval = window->findChild<QLineEdit*>(QStringLiteral("refreshInterval"));
            QVERIFY(interval);
            interval->setFocus();
            interval->selectAll();
            QTest::keyClicks(interval, QStringLiteral("120"));
            controller.view()->save();
            settle(window);
            QVERIFY(shoot(window, prefix + QStringLiteral("-saved-restart"), shade, 1));
            interval->selectAll();
            QTest::keyClicks(interval, QStringLiteral("60"));
            controller.view()->save();
            tabs->setCurrentIndex(0);
            settle(window);
        }

        // Leaving with an edit asks first.
        auto* vaultName = window->findChild<QLineEdit*>(QStringLiteral("vaultName"));
        QVERIFY(vaultName);
        QTest::keyClicks(vaultName, QStringLiteral(" Notes"));
        QVERIFY(controller.view()->hasEdits());
        QVERIFY(shootWhileAsked<QMessageBox>([window] { window->reject(); }, [](QMessageBox*) { return true; }, answerNo,
            QString(), shade, 1,
            [&](QMessageBox* alert) { return shootOver(window, alert, prefix + QStringLiteral("-alert-unsaved"), shade, 1); }));
        QVERIFY(window->isVisible());
        // The same question asked by a quit (the tray's Quit): it speaks of quitting.
        QVERIFY(shootWhileAsked<QMessageBox>([&controller] { controller.quitWhenLeft([] {}); }, [](QMessageBox*) { return true; },
            answerNo, QString(), shade, 1,
            [&](QMessageBox* alert) {
                return shootOver(window, alert, prefix + QStringLiteral("-alert-unsaved-quit"), shade, 1);
            }));
        QVERIFY(window->isVisible());
        controller.view()->discardEdits();
        if (!fusion)
            return;

        // A refused number on another tab: its tab marked, its reason beside Save; leaving asks
        // without offering Save; a quit the answer keeps open says so in the footer.
        tabs->setCurrentIndex(2);
        auto* days = window->findChild<QLineEdit*>(QStringLiteral("recentDays"));
        QVERIFY(days);
        days->setFocus();
        days->selectAll();
        QTest::keyClicks(days, QStringLiteral("-5"));
        tabs->setCurrentIndex(0);
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-refused-elsewhere"), shade, 1));
        QVERIFY(shootWhileAsked<QMessageBox>([&controller] { controller.quitWhenLeft([] {}); }, [](QMessageBox*) { return true; },
            answerNo, QString(), shade, 1,
            [&](QMessageBox* alert) { return shootOver(window, alert, prefix + QStringLiteral("-alert-unsavable"), shade, 1); }));
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-quit-dropped"), shade, 1));
        controller.view()->discardEdits();
        // Folders to scan that are not there, said beside their fields.
        tabs->setCurrentIndex(1);
        window->findChild<QPlainTextEdit*>(QStringLiteral("additionalPaths"))->setPlainText(QStringLiteral("~/workspace\nnotes"));
        auto* remotes = window->findChild<QLineEdit*>(QStringLiteral("remotesPath"));
        remotes->setFocus();
        remotes->selectAll();
        QTest::keyClicks(remotes, QStringLiteral("~/No remotes"));
        QTRY_VERIFY(!checking(window) && window->findChild<QLabel*>(QStringLiteral("remotesPathReason"))->isVisible());
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-paths-refused"), shade, 1));
        controller.view()->discardEdits();

        // A watched folder whose disk has not answered its check yet.
        tabs->setCurrentIndex(4);
        const QString calls = f.home.path() + QStringLiteral("/Calls");
        f.files.holdListing(calls);
        window->findChild<WatchedFoldersSection*>()->refreshFolderStates();
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-captures-checking"), shade, 1));
        f.files.releaseListing(calls);
        QTRY_VERIFY(!checking(window));
        // One whose disk still holds a call left behind: not answering, never "not found".
        f.files.holdDisk(calls);
        window->findChild<WatchedFoldersSection*>()->refreshFolderStates();
        QTRY_VERIFY(!checking(window));
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-captures-not-answering"), shade, 1));
        f.files.releaseDisk(calls);
        // One whose file helper the system would not start: since when, and why in words.
        refused = true;
        window->findChild<WatchedFoldersSection*>()->refreshFolderStates();
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-captures-helper-refused"), shade, 1));
        refused = false;
        window->findChild<WatchedFoldersSection*>()->refreshFolderStates();
        QTRY_VERIFY(!checking(window));
        // A vault that refuses new captures, said above the folders; then the command after each
        // transcript further down, with the shell it runs in.
        f.status->recordVaultWrite(QStringLiteral("Read-only file system"));
        QTRY_VERIFY(window->findChild<QLabel*>(QStringLiteral("vaultRefusal"))->isVisible());
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-captures-vault-refused"), shade, 1));
        auto* command = window->findChild<QLineEdit*>(QStringLiteral("afterTranscriptCommand"));
        QVERIFY(command);
        QWidget* up = command->parentWidget();
        while (up && !qobject_cast<QScrollArea*>(up))
            up = up->parentWidget();
        auto* area = qobject_cast<QScrollArea*>(up);
        QVERIFY(area);
        area->ensureWidgetVisible(command);
        settle(window);
        QVERIFY(shoot(window, prefix + QStringLiteral("-captures-command"), shade, 1));
        f.status->recordVaultWrite(std::nullopt);
        tabs->setCurrentIndex(0);
        settle(window);

        // The sheets over the window, each state of the sync's. (Sending what Voice Memos already
        // holds is offered only where its folder is, which Linux never has.)
        SyncSheet sync(window);
        sync.setWindowModality(Qt::WindowModal);
        sync.show();
        const QList<std::pair<QString, BackfillSync::Progress>> progress{{"listing", BackfillSync::Progress::gathering()},
            {"running", BackfillSync::Progress::working(7, 12, QStringLiteral("Weekly planning with the design team"))},
            {"done", BackfillSync::Progress::finished(10, 1, 1)},
            {"failed", BackfillSync::Progress::gatheringFailed(ClientError::requestFailed(503, QStringLiteral("down")))}};
        for (const auto& [state, report] : progress) {
            sync.setProgress(report);
            settle(&sync);
            QVERIFY(shoot(&sync, "sheet-sync-" + state, shade, 1));
        }
        sync.close();

        // Adding a watched folder opens the desktop's folder chooser; pictured once it lists.
        SettingsServices withDialog = appServices(f);
        DialogFolderChooser dialog;
        withDialog.folderChooser = &dialog;
        SettingsView view(withDialog);
        view.resize(window->size());
        view.show();
        auto* folders = view.findChild<WatchedFoldersSection*>();
        QVERIFY(folders);
        const auto listed = [](QFileDialog* dialog) {
            const auto* model = dialog->findChild<QFileSystemModel*>();
            return model && model->rowCount(model->index(dialog->directory().absolutePath())) > 0;
        };
        QVERIFY(shootWhileAsked<QFileDialog>([folders] { folders->addFolder(); }, listed,
            [](QFileDialog* dialog) { dialog->reject(); }, "sheet-add-folder", shade, 1));
    }

    // The service section in every state the fake service leads it through.
    void pairing_data()
    {
        QTest::addColumn<Shade>("shade");
        QTest::newRow("light") << Shade::Light;
        QTest::newRow("dark") << Shade::Dark;
    }
    void pairing()
    {
        QFETCH(Shade, shade);
        const test::ShadeScope palette(shade);
        test::SettingsFixture f;
        f.store([&](AppSettings& s) {
            s.captureMirelonEnabled = true;
            s.mirelonBaseUrl = f.service.baseUrl().toString();
        });
        SettingsView view(appServices(f));
        view.resize(SettingsView::kWidth, SettingsView::kHeight);
        view.show();
        auto* section = view.findChild<MirelonSection*>();
        QVERIFY(section);
        for (int i = 0; i < view.tabs()->count(); ++i)
            if (view.tabs()->widget(i)->isAncestorOf(section))
                view.tabs()->setCurrentIndex(i);
        QTRY_VERIFY(section->isVisible() && buttonCalled(section, "Connect to Mirelon…"));
        QVERIFY(shoot(section, "pairing-idle", shade, 1));

        f.service.setPairingPendingPolls(1000);
        QVERIFY(press(section, "Connect to Mirelon…"));
        QTRY_VERIFY_WITH_TIMEOUT(section->findChild<QLabel*>(QStringLiteral("userCode")), 5000);
        QVERIFY(shoot(section, "pairing-code", shade, 1));
        QVERIFY(press(section, "Cancel"));
        QTRY_VERIFY(buttonCalled(section, "Connect to Mirelon…"));

        f.service.setPairingPendingPolls(1);
        f.service.setPairingOutcome(QStringLiteral("denied"));
        QVERIFY(press(section, "Connect to Mirelon…"));
        QTRY_VERIFY_WITH_TIMEOUT(section->findChild<QLabel*>(QStringLiteral("pairingMessage")), 5000);
        QVERIFY(shoot(section, "pairing-failed", shade, 1));

        // On a machine whose keyring did not take the token: the file's path, whole.
        f.secrets.setPlace(SecretStore::Place::File);
        f.service.setPairingOutcome(QStringLiteral("approved"));
        QVERIFY(press(section, "Try again"));
        QTRY_VERIFY_WITH_TIMEOUT(section->findChild<QLabel*>(QStringLiteral("tokenPlace")), 5000);
        QVERIFY(shoot(section, "pairing-connected", shade, 1));
    }

    void alerts_data() { pairing_data(); }
    void alerts()
    {
        QFETCH(Shade, shade);
        const test::ShadeScope palette(shade);
        test::SettingsFixture f;
        SettingsWindowController controller(appServices(f));
        controller.show();
        AppRelaunch::promptAndRelaunch(QString::fromLatin1(SettingsView::kRestartReason));
        QMessageBox* alert = nullptr;
        QTRY_VERIFY((alert = shownWindow<QMessageBox>()));
        QVERIFY(shootOver(controller.window(), alert, "alert-relaunch", shade, 1));
        answerNo(alert);
        QTRY_VERIFY(!shownWindow<QMessageBox>());
    }

private:
    void recorder(Shade shade, int scale)
    {
        test::SessionFixture f;
        HotkeyNames keyNames;
        RecorderWindowController controller(*f.session, f.settings, keyNames);
        controller.setAccent([](const QPalette& palette) { return Brand::accent(palette); });
        std::unique_ptr<QWidget> panel(controller.makePanel());
        panel->show();
        QVERIFY(shoot(panel.get(), "recorder-idle", shade, scale));
        f.hal.failCall(SimulatedAudioHardware::Call::CreateAggregate, HalError::kBadDevice);
        f.start();
        QVERIFY(shoot(panel.get(), "recorder-failed", shade, scale));

        f.hal.removeDevice("mic");
        f.hal.addDevice({"mic2", "USB Microphone", {1}, {}, 48000, AudioTransport::kUsb});
        f.hal.setDefaultInput("mic2");
        f.start();
        f.play(2.0);
        QVERIFY(shoot(panel.get(), "recorder-recording", shade, scale));
        f.play(7.0);  // the silent microphone's warning
        QVERIFY(shoot(panel.get(), "recorder-warning", shade, scale));

        QVERIFY(press(panel.get(), "Discard…"));
        QMessageBox* alert = nullptr;
        QTRY_VERIFY((alert = shownWindow<QMessageBox>()));
        QVERIFY(shootOver(panel.get(), alert, "alert-discard", shade, scale));
        answerNo(alert);
        QTRY_VERIFY(!shownWindow<QMessageBox>());
        f.session->discard();

        // A start that fails: the panel says why.
        f.segmentDisk.opensFail = true;
        f.start();
        QTRY_COMPARE(f.session->state().kind, RecordingState::Kind::Failed);
        QVERIFY(shoot(panel.get(), "recorder-failed", shade, scale));
        f.session->discard();
    }

    // The notice a desktop without a tray shows on the first start, drawn as a notification.
    void noTrayNotice(Shade shade, int scale)
    {
        QFrame bubble;
        bubble.setFrameShape(QFrame::StyledPanel);
        bubble.setFixedWidth(380);
        auto* layout = new QVBoxLayout(&bubble);
        auto* title = new QLabel(QStringLiteral("harkwell is running"), &bubble);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto* body = new QLabel(QString::fromUtf8(HarkwellApp::kNoTrayNotice), &bubble);
        body->setWordWrap(true);
        layout->addWidget(title);
        layout->addWidget(body);
        bubble.show();
        QVERIFY(shoot(&bubble, "notice-no-tray", shade, scale));
    }

    void search(Shade shade, int scale, const QString& suffix = QString())
    {
        test::SearchHome home;
        FakeWorkspace workspace;
        FakeFileManager fileManager;
        FakeMailComposer mail;
        test::TestOpening opening(workspace);
        const QString v = home.vault();
        QList<FileEntry> files;
        // A name in Japanese among them, drawn in a taller font than the Latin ones.
        const QStringList names{"Projects/plan.md", "Projects/予算 budget hiring 22.md", "Projects/budget.xlsx",
            "Meetings/2026-03-03 Team sync.md", "Meetings/2026-03-02 Review.md", "Notes/ideas.md"};
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QDateTime when = home.clock.now().addDays(-i);
            test::VaultTree::file(v, names[i], when);
            FileEntry file = entry(names[i], when);
            file.setFullPath(QUrl::fromLocalFile(v + "/" + names[i]));
            files << file;
        }
        home.listers->set(files);
        // A folder longer than the panel, with names longer than a row.
        for (int i = 0; i < 20; ++i)
            test::VaultTree::file(v, QString("Projects/minutes of the quarterly planning group, part %1.md").arg(i + 1),
                home.clock.now().addDays(-10 - i));
        std::unique_ptr<FileScanner> scanner = home.scanner();
        FakeNotifications notifications;
        static SpawnProcessRunner runner;  // the folder listing may outlive the panel
        SearchFileActions::Services services{fileManager, mail, runner, [] { return std::optional<QString>(); }, &notifications};
        services.copies = &test::programCopies();
        services.opening = &opening.opening;
        SearchWindowController controller(
            home.settings, [] { return QList<FileEntry>{}; }, services);
        controller.setScanner(scanner.get());
        controller.setTint(Brand::accent(QApplication::palette()));
        controller.show();
        QWidget* window = controller.panel();
        QVERIFY(textsReadWhole(window, "search" + suffix));
        QVERIFY(shoot(window, "search" + suffix, shade, scale));
        controller.searchIndex()->setSelectedIndex(0);
        controller.searchIndex()->drillIntoFolder();
        QTRY_VERIFY(!controller.searchIndex()->folderFiles().isEmpty());
        QVERIFY(textsReadWhole(window, "search-folder" + suffix));
        QVERIFY(shoot(window, "search-folder" + suffix, shade, scale));
        // The file drilled from went to the trash: Back highlights none, and says why.
        controller.searchIndex()->removeFromCurrentList(*controller.searchIndex()->selectedFile());
        controller.searchIndex()->exitFolderMode();
        QVERIFY(!controller.searchIndex()->selectedFile());
        QVERIFY(textsReadWhole(window, "search-selection-gone" + suffix));
        QVERIFY(shoot(window, "search-selection-gone" + suffix, shade, scale));
        // Ctrl+M with no mail program: the panel stays, and says why.
        mail.setAvailable(false);
        controller.searchIndex()->setSelectedIndex(0);
        QTest::keyClick(controller.view()->searchField(), Qt::Key_M, Qt::ControlModifier);
        QVERIFY(window->isVisible());
        QVERIFY(textsReadWhole(window, "search-mail-refused" + suffix));
        QVERIFY(shoot(window, "search-mail-refused" + suffix, shade, scale));
        // Return with no application for the file: the panel stays, and says why.
        workspace.setSucceeds(false);
        QTest::keyClick(controller.view()->searchField(), Qt::Key_Return);
        QTRY_VERIFY(controller.view()->noticeText().contains(FakeWorkspace::kNoApplication));
        QVERIFY(window->isVisible());
        QVERIFY(textsReadWhole(window, "search-open-refused" + suffix));
        QVERIFY(shoot(window, "search-open-refused" + suffix, shade, scale));
        controller.orderOut();
    }

    // The window once its search for vaults has landed, and the create-vault sheet over it, as
    // it opens and with the reason it cannot make the vault.
    void welcome(Shade shade, int scale)
    {
        test::TempHome home;
        Settings settings(Settings::fileUrl());
        home.make(QStringLiteral("Vaults/Work/_outbox"));
        home.make(QStringLiteral("Documents/MyVault"));
        FakeFolderChooser chooser;
        VaultDetection detection;
        HotkeyNames keyNames;
        // The search for vaults may outlive the window.
        static SpawnProcessRunner runner;
        FakeWorkspace workspace;
        test::TestOpening opening(workspace);
        WelcomeWindowController controller(settings, detection, keyNames, runner, opening);
        controller.setFolderChooser(&chooser);
        // The app's colour, and its window icon where no icon theme has one.
        const QColor accent = Brand::accent(QApplication::palette());
        controller.setBranding(
            {accent, QUrl(QStringLiteral("https://harkwell.example/")), QIcon(Brand::menuBarGlyph(accent, 8.0))});
        const QList<VaultCandidate> found{candidate("~/Vaults/Work", VaultCandidate::Source::ObsidianRegistry, true, true,
                                              QDateTime(QDate(2026, 2, 3), QTime(12, 0))),
            candidate("~/Notes/Personal", VaultCandidate::Source::ObsidianRegistry, false, false,
                QDateTime(QDate(2026, 1, 20), QTime(9, 0))),
            candidate("/media/archive/Old notes", VaultCandidate::Source::Filesystem, false, false)};
        controller.setDetector([found] { return found; });
        controller.show();
        WelcomeView* view = controller.view();
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(!view->isLoading() && !view->rows().isEmpty(), 5000);
        QWidget* window = controller.window();
        // The size it opens with where the screen has room.
        window->resize(view->sizeHint());
        QVERIFY(shoot(window, "welcome-vaults", shade, scale));
        // All of what scrolls, the cards below the rows included.
        auto* scroll = window->findChild<QScrollArea*>();
        QVERIFY(scroll && scroll->widget());
        QVERIFY(shoot(scroll->widget(), "welcome-vaults-page", shade, scale));

        QTest::mouseClick(view->createCard(), Qt::LeftButton);
        CreateVaultSheet* sheet = view->createSheet();
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->isVisible());
        QVERIFY(shoot(sheet, "sheet-create-vault", shade, scale));
        sheet->createButton()->click();  // ~/Documents/MyVault is there already
        QVERIFY(!sheet->error().isEmpty());
        QVERIFY(shoot(sheet, "sheet-create-vault-error", shade, scale));
        sheet->cancelButton()->click();
        QTRY_VERIFY(!view->isShowingCreateSheet());
        window->close();
    }
};

QTEST_MAIN(GalleryTest)
#include "tst_gallery.moc"
