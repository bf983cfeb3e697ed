#pragma once
// Shows the welcome window: built on the first show(), brought forward by later ones, kept when
// the user closes it, and dropped when the view completes (a vault committed, or the footer
// button), after which onComplete runs and the next show() starts afresh.

#include "onboarding/WelcomeBranding.h"
#include "onboarding/WelcomeView.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace harkwell {

class FolderChooser;
class HotkeyNames;
class ProcessRunner;
class Opening;
class Settings;
class VaultDetection;

class WelcomeWindowController {
public:
    // Its windows commit the chosen vault into `settings`, run their detection through `detection`
    // and name the keys as `keyNames` does, and open their links through `opening`; `runner` runs
    // the vault search's child processes. All five outlive it.
    WelcomeWindowController(
        Settings& settings, VaultDetection& detection, HotkeyNames& keyNames, ProcessRunner& runner, const Opening& opening);
    ~WelcomeWindowController();
    WelcomeWindowController(const WelcomeWindowController&) = delete;
    WelcomeWindowController& operator=(const WelcomeWindowController&) = delete;

    // Main thread. Set onComplete first.
    void show();
    // Runs after a completion has closed the window; stays set for later shows.
    std::function<void()> onComplete;

    QWidget* window() const { return m_window; }
    WelcomeView* view() const { return m_view; }

    // Take effect at the next window built.
    void setBranding(const WelcomeBranding& branding) { m_branding = branding; }
    void setDetector(WelcomeView::Detector detector) { m_detector = std::move(detector); }
    // The window asks this chooser for the vault folder; set before the first show.
    void setFolderChooser(FolderChooser* chooser) { m_chooser = chooser; }

private:
    void complete();

    Settings& m_settings;
    QPointer<QWidget> m_window;
    QPointer<WelcomeView> m_view;
    VaultDetection& m_detection;
    HotkeyNames& m_keyNames;
    const Opening& m_opening;
    WelcomeBranding m_branding;
    WelcomeView::Detector m_detector;
    FolderChooser* m_chooser = nullptr;
};

}  // namespace harkwell
