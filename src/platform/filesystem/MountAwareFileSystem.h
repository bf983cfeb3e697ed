#pragma once
// FileSystem that asks about a path off the local disks through the file helper's child processes
// (a mount there may stop answering, and a call it holds must not hold this process), and about
// any other in this process.

#include "platform/filesystem/FileSystem.h"

namespace harkwell {

class FileHelper;

class MountAwareFileSystem final : public FileSystem {
public:
    // Both outlive every call, as the application's do.
    MountAwareFileSystem(FileSystem& local, FileHelper& helper) : m_local(local), m_helper(helper) { }

    std::expected<QList<FolderEntry>, ListingError> listFolder(const QString& path) override;
    std::expected<QList<FolderEntry>, ListingError> listFolder(
        const QString& path, const std::function<bool()>& answered) override;
    std::expected<QList<FolderEntry>, ListingError> listNames(
        const QString& path, const std::function<bool()>& answered) override;
    std::optional<FileStat> stat(const QString& path) override;
    std::optional<FileStat> linkStat(const QString& path) override;
    std::expected<std::optional<FileStat>, NoAnswer> lookUp(const QString& path, bool followLinks) override;
    std::expected<QList<std::optional<FileStat>>, NoAnswer> lookUpIn(const QString& folder, const QStringList& names,
        std::chrono::milliseconds budget, const std::function<bool()>& answered) override;
    bool exists(const QString& path) override;
    int readError(const QString& path) override;
    std::expected<int, NoAnswer> readErrorAnswer(const QString& path) override;
    int writeError(const QString& path) override;
    bool isHeld(const QString& path) override;
    int makePath(const QString& path) override;
    void prepare(const QString& path) override;
    bool asksAside(const QString& path) override;

private:
    FileSystem& m_local;
    FileHelper& m_helper;
};

}  // namespace harkwell
