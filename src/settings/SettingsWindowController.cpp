#include "settings/SettingsWindowController.h"

#include "platform/activation/WindowForward.h"
#include "platform/threads/MainThread.h"
#include "settings/SettingsDialog.h"
#include "settings/SettingsView.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QVBoxLayout>

namespace harkwell {

SettingsWindowController::SettingsWindowController(SettingsServices services) : m_services(std::move(services)) { }

SettingsWindowController::~SettingsWindowController()
{
    // The application's controller outlives the application object; its window must not.
    if (QCoreApplication::instance())
        delete m_window.data();
}

void SettingsWindowController::show()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_window) {
        SettingsServices services = m_services;
        // A dialog, so that Return saves from any field while text editors keep their own Return.
        auto* window = new SettingsDialog;
        window->setWindowTitle(QStringLiteral("harkwell Settings"));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        if (services.app.accent) {
            QPalette tinted = window->palette();
            tinted.setColor(QPalette::Highlight, *services.app.accent);
            tinted.setColor(QPalette::Link, *services.app.accent);
            window->setPalette(tinted);
        }
        m_view = new SettingsView(std::move(services), window);
        window->setView(m_view);
        layout->addWidget(m_view);
        // Resizable, opening at its usual size but never beyond the screen.
        window->setSizeGripEnabled(true);
        QSize size = window->sizeHint();
        if (const QScreen* screen = window->screen()) {
            size = size.boundedTo(screen->availableGeometry().size() * 0.9).expandedTo(window->minimumSizeHint());
            window->resize(size);
            window->move(screen->availableGeometry().center() - window->rect().center());
        } else {
            window->resize(size);
        }
        m_window = window;
    } else {
        m_view->reloadIfUnedited();
    }
    WindowForward::bringForward(*m_window);
}

SettingsView* SettingsWindowController::view() const { return m_view; }

bool SettingsWindowController::hasUnsavedEdits() const
{
    return m_window && m_window->isVisible() && m_view && m_view->hasEdits();
}

void SettingsWindowController::quitWhenLeft(
    const std::function<void()>& quit, const std::function<void(const QString& reason)>& dropped)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    auto* dialog = qobject_cast<SettingsDialog*>(m_window.data());
    if (!dialog || !hasUnsavedEdits()) {
        quit();
        return;
    }
    const QPointer<SettingsView> view = m_view;
    SettingsDialog::Leaving leaving{quit,
        [view, dropped](const QString& reason) {
            if (view)
                view->showQuitDropped(reason);
            if (dropped)
                dropped(reason);
        },
        true};
    // Raised, never activated: the window is on its way out, and an activation asked without the
    // desktop's token (a quit from the tray carries none) makes GNOME announce it as ready. The
    // question, a window of its own, comes up in front by itself.
    if (!dialog->isAsking())
        m_window->raise();
    // Asks (or brings the question up already forward), in a loop of its own until the user answers.
    dialog->leave(std::move(leaving));
}

}  // namespace harkwell
