#pragma once
// The application: the move from the predecessor before anything else, the vault scanner, the tray
// icon with its label and menu, the launch sequence, and the work done each time the menu opens
// (rebuilding its rows, installing the notification-click handling, the search key and, until the
// user has settings, the welcome window).

#include "app/AppAction.h"
#include "app/AppDelegate.h"
#include "app/ContentView.h"
#include "app/MenuBarLabel.h"

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace harkwell {

class AppServices;
class ExportedTrayIcon;
class FileScanner;
class MenuRenderer;
class MenuWindow;
class NotificationDelegate;
class Notifications;
class TrayHosts;
class TrayMenuPlacer;
class SchemeHandlers;

class HarkwellApp final : public QObject {
    Q_OBJECT
public:
    // Runs the migration from the predecessor: build it after the QApplication and before anything
    // reads the settings, the state, the defaults or the token.
    HarkwellApp(
        AppServices& services, Notifications& notifications, const SchemeHandlers& schemeHandlers, QObject* parent = nullptr);
    ~HarkwellApp() override;

    // Makes the scanner, shows the tray icon, runs the launch sequence, then the menu's first appear work.
    void start();

    // What another launch asked for (a command-line flag, a desktop-entry action), done here; the
    // window it raises takes the desktop's `activationToken`, when one came with it.
    void perform(AppAction action, const QString& activationToken = {});
    // What the launch that asked for `action` is told once it is taken: empty, or kWaitingForAnswer
    // for a quit that waits for the user's answer about unsaved settings.
    QString noteFor(AppAction action);
    static constexpr const char* kWaitingForAnswer = "waiting for your answer in Settings";
    // The notice that says why a file the menu or a notice offered could not be opened; a later one
    // takes its place.
    static constexpr const char* kOpenFailedNotice = "harkwell.open-failed";
    // The menu's Quit and `harkwell --quit`: soon after, once the settings window has its answer.
    // An answer that keeps the window open drops the quit, said in the log and by quitDropped.
    void quit();

    MenuRows menuRows();
    MenuBarLabel::Content labelContent() const;
    // Said once, on the first start without a tray.
    static constexpr const char* kNoTrayNotice
        = "This desktop shows no tray icons, so harkwell's menu opens in a window: start harkwell again from "
          "the applications menu, or run harkwell --menu, to bring it back.";

    // The menu's rows where the user can reach them: the menu we draw ourselves at an X11 tray
    // icon, else (a panel that draws the menu itself, Wayland, no tray) a window of their own.
    // Launching the application again, asking it for its menu, or a left click on the icon lands here.
    void showMenu();
    // Where no tray shows the icon, the way in: the menu's rows in a window of their own, brought
    // forward.
    void showMenuWindow();

    QMenu* menu() const { return m_menu.get(); }
    MenuWindow* menuWindow() const { return m_menuWindow.get(); }
    // None until a panel that shows tray icons is known to be there.
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }
    AppDelegate& delegate() { return m_delegate; }
    FileScanner* scanner() const { return m_scanner.get(); }

signals:
    // A quit that waited on the user's answer in Settings did not happen; `reason` says why.
    void quitDropped(const QString& reason);

private:
    // Runs each time the menu comes on screen; keeps no flag of having run.
    void appear();
    void setupNotificationHandling();
    void setupHotkey();
    void maybeShowWelcome();
    // Raised and focused when the user asked for it, else shown without taking the focus.
    void presentMenuWindow(bool takeFocus);
    void sayHowToReachOnce();
    // Whether the panel draws the menu from its D-Bus export (a StatusNotifierItem host).
    bool panelDrawsMenu() const;
    void trayAnswered(bool present);
    void makeTray();
    void showWelcome();
    void refreshScanner();

    void followRecorder();
    void refreshLabel();
    void rebuildMenu();
    MenuRows menuRows(double elapsed);
    void updateMenuWhereShown();
    VaultMenu::Inputs vaultInputs() const;
    RecordingMenuSection::Inputs recordingInputs() const;
    CapturesSection::Inputs captureInputs() const;
    ContentView::Actions menuActions();

    AppServices& m_services;
    Notifications& m_notifications;
    const SchemeHandlers& m_schemeHandlers;
    AppDelegate m_delegate;
    std::unique_ptr<FileScanner> m_scanner;
    std::unique_ptr<QMenu> m_menu;
    MenuRenderer* m_renderer = nullptr;  // a child of this
    TrayMenuPlacer* m_placer = nullptr;  // a child of this
    TrayHosts* m_trayHosts = nullptr;    // a child of this
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<ExportedTrayIcon> m_trayExport;  // with m_tray
    // What the icon was last given: its picture, and its tool tip's text as a panel was told of it.
    std::optional<MenuBarLabel::Content> m_shownPicture;
    std::optional<MenuBarLabel::Content> m_toldToolTip;
    bool m_panelShowsMenu = false;
    double m_exportedElapsed = 0;
    QTimer m_exportedUpdate;  // the exported menu's next update, while one is due  // the recording row's time in the exported
                              // menu  // between the panel's opening of the exported menu and its closing
    std::unique_ptr<MenuWindow> m_menuWindow;  // made when first shown
    std::unique_ptr<NotificationDelegate> m_notificationDelegate;
};

}  // namespace harkwell
