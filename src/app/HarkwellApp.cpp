#include "app/HarkwellApp.h"

#include "app/AppServices.h"
#include "app/MenuRenderer.h"
#include "app/MenuWindow.h"
#include "app/NotificationDelegate.h"
#include "app/TrayMenuPlacer.h"
#include "capture/CaptureAccess.h"
#include "foundation/HarkwellLog.h"
#include "foundation/Opening.h"
#include "foundation/Settings.h"
#include "pipeline/CaptureStatus.h"
#include "platform/activation/ActivationToken.h"
#include "platform/activation/WindowForward.h"
#include "platform/defaults/Defaults.h"
#include "platform/mail/MailComposer.h"
#include "platform/notifications/Notifications.h"
#include "platform/paths/Paths.h"
#include "platform/tray/ExportedTrayIcon.h"
#include "platform/tray/TrayHosts.h"
#include "recording/RecordingSession.h"
#include "vault/FileScanner.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace harkwell {

namespace {

// Opens a file or link the menu or a notice offers. Neither has a window to say a failure in, and
// the opening alone leaves only a line in the log: a notice says why, as the search panel does.
void openSayingWhy(const Opening& opening, Notifications& notifications, const QUrl& url)
{
    opening.openWithoutWaiting(url, [&notifications, url](const std::optional<QString>& failure) {
        if (!failure)
            return;
        const QString name = url.isLocalFile() ? url.fileName() : url.toDisplayString();
        NotificationRequest request;
        request.identifier = QString::fromLatin1(HarkwellApp::kOpenFailedNotice);
        // The desktop names the application beside every notice: the title need not.
        request.title = QStringLiteral("Open failed");
        request.body = QStringLiteral("“%1” couldn’t be opened. %2").arg(name, *failure);
        request.sound = false;
        notifications.add(request);
    });
}

void openInboxNote(const Opening& opening, Notifications& notifications, const Settings& settings, const QString& id)
{
    const QString vault = Paths::expandTilde(settings.settings().vaultPath);
    openSayingWhy(opening, notifications, QUrl::fromLocalFile(vault + QStringLiteral("/_inbox/") + id + QStringLiteral(".md")));
}

}  // namespace

HarkwellApp::HarkwellApp(
    AppServices& services, Notifications& notifications, const SchemeHandlers& schemeHandlers, QObject* parent)
    : QObject(parent), m_services(services), m_notifications(notifications), m_schemeHandlers(schemeHandlers),
      m_delegate(services)
{
    m_services.startUpdater();
    // Whatever the predecessor left (settings, state, recordings, logs, defaults, the token) is in
    // place before the first reader of any of it.
    m_services.runMigration();

    m_menu = std::make_unique<QMenu>();
    m_renderer = new MenuRenderer(m_menu.get(), this);
    m_placer = new TrayMenuPlacer(m_menu.get(), this);
    // A panel says when it opens the exported menu (AboutToShow) and when it closes it (the event
    // "closed"); while it is open the recording row's time follows each second.
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] { m_panelShowsMenu = panelDrawsMenu(); });
    connect(m_menu.get(), &QMenu::aboutToShow, this, &HarkwellApp::appear);
    connect(m_menu.get(), &QMenu::aboutToHide, this, [this] { m_panelShowsMenu = false; });
    // New counts show at once in a menu that is open or that a panel holds.
    connect(&m_services.captureStatus(), &CaptureStatus::changed, this, &HarkwellApp::updateMenuWhereShown);
    // Changes that come together (a recording's state, its warnings and its reminder) reach a
    // panel as one update: each is a reading of the whole layout for it.
    m_exportedUpdate.setSingleShot(true);
    m_exportedUpdate.setInterval(0);
    connect(&m_exportedUpdate, &QTimer::timeout, this, &HarkwellApp::rebuildMenu);
}

HarkwellApp::~HarkwellApp() = default;

void HarkwellApp::start()
{
    m_scanner = m_services.makeScanner();
    connect(m_scanner.get(), &FileScanner::changed, this, [this] {
        refreshLabel();
        updateMenuWhereShown();
    });
    // A vault chosen in Settings is listed, and the menu a panel holds follows it, at once rather
    // than at the next refresh.
    connect(&m_services.settings(), &Settings::saved, m_scanner.get(), &FileScanner::followSettings);
    followRecorder();
    m_delegate.applicationDidFinishLaunching();
    // The desktop raises no appear event until the menu first opens; clicks on notifications, the
    // search key and a first launch's welcome window must not wait for that.
    appear();
    m_trayHosts = new TrayHosts(qgetenv("DISPLAY"), this);
    connect(m_trayHosts, &TrayHosts::answered, this, &HarkwellApp::trayAnswered);
    connect(m_trayHosts, &TrayHosts::appeared, this, [this] {
        HarkwellLog::log(QStringLiteral("[harkwell] launch: a system tray appeared; the icon goes there"));
        makeTray();
    });
}

void HarkwellApp::trayAnswered(bool present)
{
    if (present) {
        makeTray();
        return;
    }
    HarkwellLog::log(QStringLiteral("[harkwell] launch: no system tray on this display; the menu opens in a window"));
    // Start-up has run the appear work already. Nobody asked for it: the window the user is at
    // (the welcome window at the first start) keeps the focus.
    presentMenuWindow(false);
    sayHowToReachOnce();
}

void HarkwellApp::makeTray()
{
    if (m_tray)
        return;
    m_tray = std::make_unique<QSystemTrayIcon>();
    m_trayExport = std::make_unique<ExportedTrayIcon>(*m_tray);
    m_tray->setContextMenu(m_menu.get());
    // A panel that draws the menu from its D-Bus export opens it by the icon itself; a popup of ours
    // would float wherever the pointer is thought to be, which on Wayland is nowhere near the panel.
    // A menu we draw (an XEmbed tray) Qt would open at the pointer on a right click; it opens from
    // the icon instead, on either button, as the menu bar's status item does.
    if (!panelDrawsMenu())
        m_tray->setContextMenu(nullptr);
    // A host that draws the menu opens it on a right click by itself and sends a left click here
    // (Activate; Qt marks the icon as no menu), as it sends ContextMenu where it cannot draw one.
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
            showMenu();
    });
    refreshLabel();
    // The menu the panel reads as soon as the icon goes up.
    rebuildMenu();
    m_tray->show();
}

void HarkwellApp::showMenuWindow()
{
    // As the menu opening would.
    appear();
    presentMenuWindow(true);
}

void HarkwellApp::presentMenuWindow(bool takeFocus)
{
    if (!m_menuWindow)
        m_menuWindow = std::make_unique<MenuWindow>();
    m_menuWindow->render(menuRows());
    if (!takeFocus) {
        m_menuWindow->setAttribute(Qt::WA_ShowWithoutActivating, true);
        m_menuWindow->show();
        m_menuWindow->setAttribute(Qt::WA_ShowWithoutActivating, false);
        return;
    }
    WindowForward::bringForward(*m_menuWindow);
}

void HarkwellApp::sayHowToReachOnce()
{
    static constexpr char kKey[] = "noTrayNoticeShown";
    if (Defaults::standard().boolValue(QString::fromLatin1(kKey)))
        return;
    NotificationRequest request;
    request.identifier = QStringLiteral("harkwell.no-tray");
    request.title = QStringLiteral("harkwell is running");
    request.body = QString::fromUtf8(kNoTrayNotice);
    request.payload = {{QStringLiteral("action"), QStringLiteral("menu")}};
    request.sound = false;
    // Said once the desktop has taken it; a start with no notification service says it again.
    m_notifications.add(request, [](std::expected<void, NotificationError> added) {
        if (added)
            Defaults::standard().setBool(QString::fromLatin1(kKey), true);
    });
}

void HarkwellApp::followRecorder()
{
    RecordingSession& session = m_services.recordingSession();
    connect(&session, &RecordingSession::changed, this, [this] {
        refreshLabel();
        updateMenuWhereShown();
    });
    connect(&session.elapsedClock(), &RecordingClock::elapsedChanged, this, [this] {
        refreshLabel();
        // The clock beside the recording row. A panel holding the exported menu shut is not sent
        // a change a second: the menu takes the time when it opens, and follows it while open.
        if (!panelDrawsMenu() || m_panelShowsMenu)
            updateMenuWhereShown();
        else if (m_menuWindow && m_menuWindow->isVisible())
            m_menuWindow->render(menuRows());
    });
}

void HarkwellApp::appear()
{
    rebuildMenu();
    setupNotificationHandling();
    setupHotkey();
    maybeShowWelcome();
}

void HarkwellApp::setupNotificationHandling()
{
    NotificationDelegate::Routes routes;
    routes.showCaptureSettings = [this] { m_services.showSettings(); };
    routes.showRecorder = [this] { m_services.bringRecorderForward(); };
    routes.open = [this](const QUrl& url) { openSayingWhy(m_services.opening(), m_notifications, url); };
    routes.showMenu = [this] { showMenu(); };
    routes.adoptActivationToken = ActivationToken::adopt;
    m_notificationDelegate = std::make_unique<NotificationDelegate>(m_notifications, m_schemeHandlers, std::move(routes));
}

void HarkwellApp::setupHotkey()
{
    if (m_scanner)
        m_services.registerSearchKey(*m_scanner);
}

void HarkwellApp::maybeShowWelcome()
{
    if (m_services.settingsFileExists())
        return;
    // After the menu has opened, not in the middle of building it.
    QTimer::singleShot(0, this, &HarkwellApp::showWelcome);
}

void HarkwellApp::showWelcome()
{
    m_services.showWelcome([this] {
        m_services.reloadSettings();
        refreshScanner();
    });
}

void HarkwellApp::refreshScanner()
{
    if (m_scanner)
        m_scanner->refresh();
}

MenuBarLabel::Content HarkwellApp::labelContent() const
{
    RecordingSession& session = m_services.recordingSession();
    return MenuBarLabel::content(session.isActive(), session.elapsedClock().elapsed(), m_scanner ? m_scanner->todayCount() : 0);
}

void HarkwellApp::refreshLabel()
{
    if (!m_tray)
        return;
    const MenuBarLabel::Content content = labelContent();
    // A panel fetches the picture again at each new icon: it is sent only when it changes. While
    // recording the picture is the red dot alone, whatever the time.
    MenuBarLabel::Content picture = content;
    if (picture.recording)
        picture.text.clear();
    if (picture != m_shownPicture) {
        // Drawn for the panel, never in the window palette's colours.
        m_tray->setIcon(MenuBarLabel::icon(content));
        m_shownPicture = picture;
    }
    // The time of a recording goes into the tool tip each second without a word to the panel,
    // which reads the tool tip when it shows it; a recording's start and end, or a new count, it
    // is told of.
    if (content == m_toldToolTip)
        return;
    if (m_toldToolTip && m_toldToolTip->recording && content.recording) {
        m_trayExport->setToolTipQuietly(MenuBarLabel::toolTip(content));
        return;
    }
    m_tray->setToolTip(MenuBarLabel::toolTip(content));
    m_toldToolTip = content;
}

VaultMenu::Inputs HarkwellApp::vaultInputs() const
{
    VaultMenu::Inputs inputs;
    if (m_scanner)
        inputs.lists = {m_scanner->todayFiles(), m_scanner->recentFiles(), m_scanner->outboxFiles(), m_scanner->inboxFiles(),
            m_scanner->handoffFiles(), m_scanner->listsWhole()};
    inputs.settings = m_services.settings().settings();
    inputs.now = QDateTime::currentDateTime();
    return inputs;
}

RecordingMenuSection::Inputs HarkwellApp::recordingInputs() const
{
    const RecordingSession& session = m_services.recordingSession();
    RecordingMenuSection::Inputs inputs;
    inputs.state = session.state();
    inputs.source = session.options().source;
    inputs.warnings = session.warnings();
    inputs.visibleConsentReminder = session.visibleConsentReminder();
    inputs.lastResult = session.lastResult();
    inputs.pendingRecovery = session.pendingRecovery();
    inputs.recoveriesInFlight = session.recoveriesInFlight();
    inputs.elapsed = m_services.recordingSession().elapsedClock().elapsed();
    return inputs;
}

CapturesSection::Inputs HarkwellApp::captureInputs() const
{
    const CaptureStatus& status = m_services.captureStatus();
    const AppSettings settings = m_services.settings().settings();
    CapturesSection::Inputs inputs;
    inputs.snapshot = status.snapshot();
    inputs.access = status.access();
    inputs.lastPoll = status.lastPoll();
    inputs.lastNewCapture = status.lastNewCapture();
    inputs.vaultRefusal = status.vaultRefusal();
    inputs.leftBehind = status.leftBehind();
    inputs.watching = m_services.hasEnabledWatchedFolders();
    inputs.overduePolls = m_services.overdueCapturePolls();
    inputs.notAnswering = m_services.notAnsweringCaptureFolders();
    inputs.uploadEnabled = settings.captureMirelonEnabled.value_or(false);
    inputs.isPaired = [this] { return m_services.isPaired(); };
    inputs.now = QDateTime::currentDateTime();
    return inputs;
}

ContentView::Actions HarkwellApp::menuActions()
{
    RecordingSession& session = m_services.recordingSession();
    ContentView::Actions actions;
    actions.recording.bringRecorderForward = [this] { m_services.bringRecorderForward(); };
    actions.recording.discard = [&session] { session.discard(); };
    actions.recording.recoverSend = [&session](const QString& id) {
        // Runs on by itself; the session publishes how it went.
        QCoro::Task<> sending = session.recoverSend(id);
    };
    actions.recording.recoverDiscard = [&session](const QString& id) { session.recoverDiscard(id); };
    actions.recording.confirmDiscard = [this](const QString& message, const QString& detail, std::function<void()> onConfirm) {
        m_services.confirmDiscard(message, detail, std::move(onConfirm));
    };
    actions.recording.openPrivacySettings = [this](const QString& link) { m_services.openPrivacySettings(link); };
    actions.recording.showSettings = [this] { m_services.showSettings(); };

    actions.vault.files.open = [this](const QUrl& url) { openSayingWhy(m_services.opening(), m_notifications, url); };
    actions.vault.files.mail = [this](const QStringList& paths, const std::optional<QString>& subject) {
        m_services.mail().compose(paths, subject, [](const std::optional<MailError>& failure) {
            if (failure)
                HarkwellLog::log(QStringLiteral("[harkwell] mail failed -- %1").arg(failure->text));
        });
    };
    // As read with the outbox list: the menu is built on the main thread, which never reads the vault.
    actions.vault.files.manifestFields
        = [this](const QString& folder) { return m_scanner ? m_scanner->outboxManifest(folder) : QMap<QString, QString>(); };
    actions.vault.toggleSearch = [this] { m_services.toggleSearch(); };

    actions.refresh = [this] { refreshScanner(); };
    actions.showSettings = [this] { m_services.showSettings(); };
    actions.showWelcome = [this] { showWelcome(); };
    actions.quit = [this] { quit(); };

    actions.captures.showSettings = actions.showSettings;
    actions.captures.openLog
        = [this] { openSayingWhy(m_services.opening(), m_notifications, QUrl::fromLocalFile(HarkwellLog::fileUrl())); };
    actions.captures.openInboxNote
        = [this](const QString& id) { openInboxNote(m_services.opening(), m_notifications, m_services.settings(), id); };
    return actions;
}

void HarkwellApp::perform(AppAction action, const QString& activationToken)
{
    HarkwellLog::log(QStringLiteral("[harkwell] launch: asked for \"%1\"").arg(AppActions::name(action)));
    ActivationToken::adopt(activationToken);
    AppActions::dispatch(action, {
                                     .toggleSearch = [this] { m_services.toggleSearch(); },
                                     .quickRecord = [this] { m_services.quickRecord(); },
                                     .showSettings = [this] { m_services.showSettings(); },
                                     .showMenu = [this] { showMenu(); },
                                     .quit = [this] { quit(); },
                                 });
}

void HarkwellApp::quit()
{
    // Later, not while the request is being taken: the settings window may ask in a loop of its
    // own, and a later launch asking over the bus must hear back at once.
    QTimer::singleShot(0, this, [this] {
        m_services.quitWhenSettled([] { QCoreApplication::quit(); },
            [this](const QString& reason) {
                HarkwellLog::log(QStringLiteral("[harkwell] quit: not quitting: %1").arg(reason));
                emit quitDropped(reason);
            });
    });
}

QString HarkwellApp::noteFor(AppAction action)
{
    return action == AppAction::Quit && m_services.quitWaitsForAnswer() ? QString::fromUtf8(kWaitingForAnswer) : QString();
}

bool HarkwellApp::panelDrawsMenu() const { return m_menu->platformMenu() != nullptr; }

void HarkwellApp::showMenu()
{
    // A popup of ours needs an icon we know the place of: an exported menu's icon has none (and
    // that menu is labelled in the export's spelling), and on Wayland the panel cannot place it.
    if (m_tray && !panelDrawsMenu() && QGuiApplication::platformName() != QLatin1String("wayland"))
        m_placer->popup(m_tray->geometry());
    else
        showMenuWindow();
}

MenuRows HarkwellApp::menuRows() { return menuRows(m_services.recordingSession().elapsedClock().elapsed()); }

MenuRows HarkwellApp::menuRows(double elapsed)
{
    ContentView::Inputs inputs;
    inputs.recordingAvailable = m_services.recordingSupported();
    inputs.recording = recordingInputs();
    inputs.recording.elapsed = elapsed;
    inputs.vault = vaultInputs();
    inputs.captures = captureInputs();
    return ContentView::build(inputs, menuActions());
}

void HarkwellApp::rebuildMenu()
{
    m_exportedUpdate.stop();
    // A panel holding the exported menu shut is not sent the recording row's time each second (a
    // change a second for it to apply); the row takes the time when the panel opens the menu.
    RecordingSession& session = m_services.recordingSession();
    if (!panelDrawsMenu() || m_panelShowsMenu || !session.isActive())
        m_exportedElapsed = session.elapsedClock().elapsed();
    m_renderer->render(menuRows(m_exportedElapsed));
}

void HarkwellApp::updateMenuWhereShown()
{
    // In place: an open submenu stays open, and a new shape waits until the menu closes. A panel
    // holds an exported menu at all times and may show it without a word to us (the menu is never
    // "visible" here), so it follows every change; only the rows that differ reach the panel.
    if (m_menu->isVisible())
        rebuildMenu();
    else if (panelDrawsMenu())
        m_exportedUpdate.start();
    if (m_menuWindow && m_menuWindow->isVisible())
        m_menuWindow->render(menuRows());
}

}  // namespace harkwell
