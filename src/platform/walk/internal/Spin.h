#pragma once
// How the walk's threads wait for each other for a moment: any thread.
//
// The walk's threads hand each other work every few microseconds. Waking a thread that has gone
// to sleep costs the waker more than that on a virtual machine (its processor has to be woken
// through the host), so a thread out of work looks again for a moment before it sleeps, and a
// thread handing work over wakes another only when one sleeps. A template, so header-only.

#include <chrono>

namespace harkwell::walk {

class Spin {
public:
    // True once `ready()` is; false when it was not within a moment.
    template <typename Ready> static bool until(Ready ready)
    {
        constexpr auto kSpin = std::chrono::microseconds(200);
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (unsigned round = 1;; ++round) {
            if (ready())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (round % 64 == 0 && std::chrono::steady_clock::now() >= until)
                return false;
        }
    }
};

}  // namespace harkwell::walk
