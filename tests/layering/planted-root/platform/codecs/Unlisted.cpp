// Marked as the process's, but the map does not list it.
#include <mutex>

void once()
{
    static std::once_flag flag;  // process-wide: the kernel's answer  planted: not in the map
    std::call_once(flag, [] {});
}
