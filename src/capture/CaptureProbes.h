#pragma once
// What capture looks at the world through: the file system, the audio-duration probe, the clock,
// What capture looks at the world through: the file system, the audio-duration probe, the clock,
// the child processes that ask whether a folder's disk answers, the threads the duration probes run
// on and the mounts whose probe stayed stuck. The application hands in the system's; tests put fakes
// (and pools of their own) in their place.

#include "platform/childprocess/ProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/media/AudioDurationProbe.h"

namespace harkwell {

class StuckMounts;
class ThreadPool;

struct CaptureProbes {
    FileSystem& files;
    AudioDurationProbe& durations;
    Clock& clock;
    ProcessRunner& runner;
    // A probe stuck on a dead mount keeps its thread; a pool of its own keeps such threads from
    // starving the shared pool. Outlives every probe: its end would wait for a stuck one.
    ThreadPool& durationThreads;
    // Kept by every probe of a watched folder's disk; outlives every probe, as the threads do.
    StuckMounts& stuckMounts;
};

}  // namespace harkwell
