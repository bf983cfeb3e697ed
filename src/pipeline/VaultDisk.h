#pragma once
// The one way the capture road asks whether a vault's disk answers before it touches the vault. A
// read or write held by a disk that does not answer would hold the pool thread it runs on, and the
// process at its end, until the disk answered; so every step that reads or writes a note or an
// audio copy runs through run() (or, already on a worker, asks answers() first), and a step the
// disk does not answer leaves the vault alone, said with kNotAnswering.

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

    VaultDisk(StuckMounts& stuck, ProcessRunner& runner) : m_stuck(&stuck), m_runner(&runner) { }

    // Whether the disk of `vault` answers now; blocking, for a worker thread. A probe that stays
    // stuck is remembered, and the disk counts as not answering until it has ended.
    bool answers(const QString& vault) const;

    // `work()` on a pool thread once the disk of `vault` answers: its value, or nothing where the
    // disk did not answer (for work that gives nothing back, whether it ran).
    template <typename Work> auto run(QString vault, Work work) const
    {
        using Result = std::invoke_result_t<Work&>;
        using Answer = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;
        // Process-wide: on the shared pool (hw.pool), named in main().
        return ThreadPool::shared().run([disk = *this, vault = std::move(vault), work = std::move(work)]() mutable -> Answer {
            if (!disk.answers(vault))
                return Answer{};
            if constexpr (std::is_void_v<Result>) {
                work();
                return true;
            } else {
                return Answer(work());
            }
        });
    }

private:
    StuckMounts* m_stuck;
    ProcessRunner* m_runner;
};

}  // namespace harkwell
