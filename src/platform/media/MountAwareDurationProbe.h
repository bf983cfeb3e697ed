#pragma once
// AudioDurationProbe that measures a file off the local disks in the file helper's child process
// (its reads may be held by a mount that stopped answering) and any other in this process.

#include "platform/media/AudioDurationProbe.h"

namespace harkwell {

class FileHelper;

class MountAwareDurationProbe final : public AudioDurationProbe {
public:
    // Both outlive every probe, as the application's do.
    MountAwareDurationProbe(AudioDurationProbe& local, FileHelper& helper) : m_local(local), m_helper(helper) { }

    // A file whose probe got no answer is one that cannot be read.
    std::optional<double> duration(const QString& path) override;

private:
    AudioDurationProbe& m_local;
    FileHelper& m_helper;
};

}  // namespace harkwell
