#pragma once
// How a watched file's bytes are read: in this process while the file lies on the local disks, and
// through the file helper's child processes while it may lie on a mount that stops answering (see
// FileHelper). A plain value, copied into whatever reads watched files; without a helper every read
// is made in this process.

#include "platform/files/SourceCopy.h"

namespace harkwell {

class FileHelper;

class SourceReads {
public:
    SourceReads() = default;
    explicit SourceReads(FileHelper& helper) : m_helper(&helper) { }

    // As SourceCopy's.
    std::expected<void, SourceCopyError> copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
        int destination, const QString& destinationName, const std::function<bool()>& answered = {}) const;
    // Readies the child process that reads `path` where one does (see FileSystem::prepare).
    void prepare(const QString& path) const;
    // As SourceCopy's; nothing when the source's disk gave no answer.
    std::optional<bool> sameBytes(const QString& kept, const QString& source, const std::function<bool()>& answered) const;
    // As SourceCopy's; nothing when the source's disk gave no answer.
    std::optional<SourceComparison> compare(
        const QString& kept, const QString& source, const std::function<bool()>& answered) const;

private:
    FileHelper* m_helper = nullptr;
};

}  // namespace harkwell
