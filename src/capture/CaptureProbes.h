#pragma once
// What capture looks at the world through: the file system, the audio-duration probe, the
// clock and the child processes that ask whether a folder's disk answers. The application hands in
// the system's; tests put fakes in their place.

#include "platform/childprocess/ProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/media/AudioDurationProbe.h"

namespace harkwell {

struct CaptureProbes {
    FileSystem& files;
    AudioDurationProbe& durations;
    Clock& clock;
    ProcessRunner& runner;
};

}  // namespace harkwell
