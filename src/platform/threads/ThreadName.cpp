#include "platform/threads/ThreadName.h"

#include <cstring>
#include <pthread.h>

namespace harkwell {

void ThreadName::set(const char* name)
{
    // The kernel refuses a longer name outright rather than cutting it.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace harkwell
