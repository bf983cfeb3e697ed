#include "onboarding/VaultDetection.h"
#include "foundation/HarkwellLog.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <thread>

namespace harkwell {

bool VaultDetection::start(Detector detector)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_running)
        return false;
    m_running = true;
    // Not the shared thread pool: capture copies wait in that pool, and a detection held up by a
    // slow folder must not make them, or anything else, wait.
    const std::optional<QString> refused = ThreadStart::detached([this, detector = std::move(detector)] {
        ThreadName::set("hw.vault.detect");
        QList<VaultCandidate> candidates = detector();
        QMetaObject::invokeMethod(
            this,
            [this, candidates = std::move(candidates)] {
                m_running = false;
                emit finished(candidates);
            },
            Qt::QueuedConnection);
    });
    if (refused) {
        // Reported as a run that found nothing, from the event loop as a run's list is: the
        // window asks again when it is next shown.
        HarkwellLog::log(QStringLiteral("[harkwell] vault detection not run: %1").arg(*refused));
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_running = false;
                emit finished({});
            },
            Qt::QueuedConnection);
    }
    return true;
}

}  // namespace harkwell
