#pragma once
// What the PipeWire backend's classes share: owned pointers that free PipeWire's objects with
// their own destroy functions, a listener hook that takes itself off its object, the thread
// loop's lock for a scope, and a way to run a step on the data loop between two process calls.

#include <pipewire/pipewire.h>

#include <memory>

namespace harkwell {

// Our own capture streams' node name; the registry's view of them is not kept.
inline constexpr char kPipeWireCaptureName[] = "harkwell-recorder";

template <auto Destroy> struct PipeWireDeleter {
    template <typename T> void operator()(T* object) const { Destroy(object); }
};

// A registry, a metadata or a bound object: each is a proxy and is destroyed as one.
struct PipeWireProxyDeleter {
    template <typename T> void operator()(T* proxy) const { pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy)); }
};

using PipeWireThreadLoopPtr = std::unique_ptr<pw_thread_loop, PipeWireDeleter<&pw_thread_loop_destroy>>;
using PipeWireContextPtr = std::unique_ptr<pw_context, PipeWireDeleter<&pw_context_destroy>>;
using PipeWireCorePtr = std::unique_ptr<pw_core, PipeWireDeleter<&pw_core_disconnect>>;
using PipeWireStreamPtr = std::unique_ptr<pw_stream, PipeWireDeleter<&pw_stream_destroy>>;
template <typename T> using PipeWireProxyPtr = std::unique_ptr<T, PipeWireProxyDeleter>;

// A listener hook. It must come off its object before the object is destroyed, so an owner
// removes it first, by hand, where the order is plain to see.
class SpaHook {
public:
    SpaHook() = default;
    ~SpaHook() { remove(); }
    SpaHook(const SpaHook&) = delete;
    SpaHook& operator=(const SpaHook&) = delete;

    spa_hook* get() { return &m_hook; }
    // Safe on a hook never added and more than once.
    void remove()
    {
        spa_hook_remove(&m_hook);
        spa_zero(m_hook);
    }

private:
    spa_hook m_hook{};
};

// Holds the thread loop's lock for a scope; a null loop holds nothing.
class PipeWireLoopLock {
public:
    explicit PipeWireLoopLock(pw_thread_loop* loop) : m_loop(loop)
    {
        if (m_loop)
            pw_thread_loop_lock(m_loop);
    }
    ~PipeWireLoopLock()
    {
        if (m_loop)
            pw_thread_loop_unlock(m_loop);
    }
    PipeWireLoopLock(const PipeWireLoopLock&) = delete;
    PipeWireLoopLock& operator=(const PipeWireLoopLock&) = delete;

private:
    pw_thread_loop* m_loop;
};

// Runs fn on the context's data loop while no capture is processing there, and returns after it ran.
template <typename Fn> void runOnDataLoop(pw_context* context, Fn fn)
{
    pw_loop* data = pw_data_loop_get_loop(pw_context_get_data_loop(context));
    // spa's invoke macro compares its unsigned version field with a signed literal of its own.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
#endif
    pw_loop_invoke(
        data,
        [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) {
            (*static_cast<Fn*>(user))();
            return 0;
        },
        0, nullptr, 0, true, &fn);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}

// Names the context's data loop thread kRecorderIOThreadName. A data loop that does not run yet
// runs the step in place, on the caller's thread, which keeps its own name; a later call, once a
// stream has started the loop, names it.
void nameDataLoopThread(pw_context* context);

}  // namespace harkwell
