#pragma once
// The one way the capture road reaches a vault's notes and audio copies. A read or write held by a
// disk that does not answer would hold the thread it runs on, and the process at its end, until the
// disk answered; so the vault's inbox is handed out only here, to a step on a worker, once the disk
// answers, and a step it does not answer leaves the vault alone, said with kNotAnswering. What a
// rewrite keeps of the user's (their lines, their edits, a note they renamed) lives in the writer
// the handed inbox holds, so no step can write a note another way.

#include "foundation/InboxWriter.h"
#include "platform/threads/ThreadPool.h"

#include <QFuture>
#include <QString>

#include <optional>
#include <type_traits>
#include <utility>

namespace harkwell {

class ProcessRunner;
class StuckMounts;

class VaultDisk {
public:
    // Why a step left the vault alone.
    static constexpr char kNotAnswering[] = "the vault's disk does not answer";

    // A vault's inbox while a step that reached it runs: handed to the step, never kept by it.
    class Inbox {
    public:
        Inbox(const Inbox&) = delete;
        Inbox& operator=(const Inbox&) = delete;
        const InboxWriter* operator->() const { return &m_writer; }

    private:
        friend class VaultDisk;
        explicit Inbox(const QString& vault) : m_writer(vault) { }
        InboxWriter m_writer;
    };

    VaultDisk(StuckMounts& stuck, ProcessRunner& runner) : m_stuck(&stuck), m_runner(&runner) { }

    // `work(inbox)` now, on this worker, once the disk of `vault` answers: its value, or nothing
    // where the disk did not answer (for work that gives nothing back, whether it ran). A probe
    // that stays stuck is remembered, and the disk counts as not answering until it has ended.
    template <typename Work> auto reach(const QString& vault, Work&& work) const
    {
        using Result = std::invoke_result_t<Work&, const Inbox&>;
        using Answer = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
        if (!answers(vault))
            return Answer{};
        return withinDeadline(vault, work);
    }

    // reach() on a pool thread.
    template <typename Work> auto run(QString vault, Work work) const
    {
        // Process-wide: on the shared pool (hw.pool), named in main().
        return ThreadPool::shared().run(
            [disk = *this, vault = std::move(vault), work = std::move(work)]() mutable { return disk.reach(vault, work); });
    }

    // `work(inbox)` for a step that a progress deadline already watches (ProgressDeadline): the
    // deadline, not a probe, answers for a disk that goes silent, so a slow disk that answers each
    // call in time is not held to a probe's limit. The step asked the disk before it began.
    template <typename Work> static auto withinDeadline(const QString& vault, Work&& work)
    {
        using Result = std::invoke_result_t<Work&, const Inbox&>;
        using Answer = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
        const Inbox inbox(vault);
        if constexpr (std::is_void_v<Result>) {
            work(inbox);
            return Answer(true);
        } else {
            return Answer(work(inbox));
        }
    }

private:
    bool answers(const QString& vault) const;

    StuckMounts* m_stuck;
    ProcessRunner* m_runner;
};

}  // namespace harkwell
