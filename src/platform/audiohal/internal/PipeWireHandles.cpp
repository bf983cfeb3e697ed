/*
 * Names the PipeWire data loop's thread by running a step on it, and leaves the name alone when
 * that step runs in place on the caller's own thread.
 */
#include "platform/audiohal/internal/PipeWireHandles.h"

#include "platform/audiohal/RecorderHAL.h"
#include "platform/threads/ThreadName.h"

#include <pthread.h>

namespace harkwell {

void nameDataLoopThread(pw_context* context)
{
    const pthread_t caller = pthread_self();
    runOnDataLoop(context, [caller] {
        if (!pthread_equal(pthread_self(), caller))
            ThreadName::set(kRecorderIOThreadName);
    });
}

}  // namespace harkwell
