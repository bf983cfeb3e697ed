#include "onboarding/WelcomeWindowController.h"

#include "onboarding/VaultDetector.h"
#include "platform/activation/WindowForward.h"
#include "platform/dialogs/FolderChooser.h"
#include "platform/threads/MainThread.h"

#include <QApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace harkwell {

WelcomeWindowController::WelcomeWindowController(
    Settings& settings, VaultDetection& detection, HotkeyNames& keyNames, ProcessRunner& runner, const Opening& opening)
    : m_settings(settings), m_detection(detection), m_keyNames(keyNames), m_opening(opening),
      m_detector([&runner] { return VaultDetector::detectAll(VaultDetector::Sources::standard(runner)); })
{
}

WelcomeWindowController::~WelcomeWindowController()
{
    // The application's controller outlives the application object; its window must not.
    if (QCoreApplication::instance())
        delete m_window.data();
}

void WelcomeWindowController::show()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!m_window) {
        auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        window->setWindowTitle(QStringLiteral("Welcome to harkwell"));
        // Escape closes it as the close button does, as it closes the other windows.
        QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), window), &QShortcut::activated, window, &QWidget::close);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new WelcomeView(m_settings, m_detector, m_detection, m_keyNames, *m_chooser, m_opening, m_branding, window);
        QObject::connect(m_view, &WelcomeView::completed, window, [this] { complete(); });
        layout->addWidget(m_view);
        // Its usual size, but never beyond the screen (a laptop at 150 % has 720 points of height);
        // the list scrolls, and the user may resize the window.
        QSize size = m_view->sizeHint();
        if (const QScreen* screen = window->screen())
            size = size.boundedTo(screen->availableGeometry().size() * 0.9).expandedTo(window->minimumSizeHint());
        window->resize(size);
        if (const QScreen* screen = window->screen())
            window->move(screen->availableGeometry().center() - window->rect().center());
        m_window = window;
    }
    WindowForward::bringForward(*m_window);
}

void WelcomeWindowController::complete()
{
    if (m_window) {
        m_window->close();
        m_window->deleteLater();
    }
    m_window = nullptr;
    m_view = nullptr;
    if (onComplete)
        onComplete();
}

}  // namespace harkwell
