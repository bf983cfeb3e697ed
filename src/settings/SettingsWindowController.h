#pragma once
// Shows the settings window: built on the first show(), kept when the user closes it (with its
// tab; unsaved edits are saved or thrown away on the way out, as the user chooses), and only
// brought forward by later shows.

#include "settings/SettingsServices.h"

#include <QPointer>

class QDialog;

namespace harkwell {

class SettingsView;

class SettingsWindowController {
public:
    // The window it builds reaches `services`, the application's hooks among them.
    explicit SettingsWindowController(SettingsServices services);
    ~SettingsWindowController();
    SettingsWindowController(const SettingsWindowController&) = delete;
    SettingsWindowController& operator=(const SettingsWindowController&) = delete;

    // Main thread only.
    void show();

    QDialog* window() const { return m_window; }
    // The window is open with edits not yet saved: leaving it asks the user first.
    bool hasUnsavedEdits() const;
    // Quitting with the window open: nothing to ask, `quit` runs now. With edits, the question
    // comes forward (asked now, or the one already up) and `quit` runs only after an answer that
    // closed the window; the edits are never dropped unasked. An answer that keeps the window open
    // drops the quit: the window's footer says so, and `dropped` hears why.
    void quitWhenLeft(const std::function<void()>& quit, const std::function<void(const QString& reason)>& dropped = {});
    SettingsView* view() const;

private:
    SettingsServices m_services;
    QPointer<QDialog> m_window;
    QPointer<SettingsView> m_view;
};

}  // namespace harkwell
