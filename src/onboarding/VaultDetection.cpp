#include "onboarding/VaultDetection.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadName.h"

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
    std::thread([this, detector = std::move(detector)] {
        ThreadName::set("hw.vault.detect");
        QList<VaultCandidate> candidates = detector();
        QMetaObject::invokeMethod(
            this,
            [this, candidates = std::move(candidates)] {
                m_running = false;
                emit finished(candidates);
            },
            Qt::QueuedConnection);
    }).detach();
    return true;
}

}  // namespace harkwell
