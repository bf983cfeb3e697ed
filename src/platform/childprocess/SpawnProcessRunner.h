/*
 * Declares a final ProcessRunner with three overrides of the base interface. run() takes an
 * overall time limit, stream() takes an idle limit and a per-line callback that returns bool, and
 * converse() hands back an open ProcessConversation.
 */
#pragma once
// ProcessRunner over posix_spawn, a pipe and a pidfd.

#include "platform/childprocess/ProcessRunner.h"

namespace harkwell {

class SpawnProcessRunner final : public ProcessRunner {
public:
    using ProcessRunner::run;
    std::expected<ProcessRun, ProcessError> run(
        const QList<QByteArray>& arguments, std::chrono::milliseconds limit, const ProcessOptions& options) override;
    std::expected<ProcessRun, ProcessError> stream(const QList<QByteArray>& arguments, std::chrono::milliseconds idle,
        const std::function<bool(const QByteArray& line)>& line, const ProcessOptions& options) override;
    std::expected<std::unique_ptr<ProcessConversation>, ProcessError> converse(
        const QList<QByteArray>& arguments, const ProcessOptions& options) override;
};

}  // namespace harkwell
