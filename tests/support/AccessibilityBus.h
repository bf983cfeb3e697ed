#pragma once
// The accessibility bus of a desktop session, launched on the test's own session bus as a desktop
// launches it on the user's: the launcher owns org.a11y.Bus there, runs the bus itself, and the
// registry a screen reader lists applications through (and types keys through) is started on that
// bus when first asked. The including program defines HARKWELL_ATSPI_LAUNCHER.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace harkwell::test {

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
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;
    bool started() { return m_dir.isValid() && m_launcher.waitForStarted(10000); }

private:
    QTemporaryDir m_dir;
    QProcess m_launcher;
};

}  // namespace harkwell::test
