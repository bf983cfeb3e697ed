// Kept: what is the process's by nature, marked and listed.
#include <mutex>

namespace {

// Process-wide: the library's one-time set-up is the process's.
std::once_flag g_once;

}  // namespace

void setUp()
{
    // Process-wide: the module, once loaded, stays for the process.
    static int* module = nullptr;
    std::call_once(g_once, [] {});
    (void)module;
}
