#pragma once
// Starting a thread can fail: the user's process limit is reached, or there is no room for its
// stack. std::thread throws then, which ends the whole application from wherever the thread was
// asked for; these answer the refusal as a value with the system's reason instead, for the caller
// to say once and to ask again where it already asks again.

#include <QString>

#include <expected>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace harkwell {

class ThreadStart {
public:
    // A refused start destroys the thread's copy of `work`: a caller that means to run it later
    // passes an lvalue, which is copied, and keeps its own.
    template <class Work> static std::expected<std::thread, QString> start(Work&& work)
    {
        try {
            return std::thread(std::forward<Work>(work));
        } catch (const std::system_error& error) {
            return std::unexpected(reason(error));
        }
    }

    // A thread nobody joins: nothing when it started, else why not.
    template <class Work> static std::optional<QString> detached(Work&& work)
    {
        auto started = start(std::forward<Work>(work));
        if (!started)
            return started.error();
        started->detach();
        return std::nullopt;
    }

    static QString reason(const std::system_error& error);
};

}  // namespace harkwell
