#pragma once
// FileSystem over POSIX directory streams and stat(2).

#include "platform/filesystem/FileSystem.h"

namespace harkwell {

class LocalFileSystem final : public FileSystem {
public:
    std::expected<QList<FolderEntry>, ListingError> listFolder(const QString& path) override;
    std::expected<QList<FolderEntry>, ListingError> listFolder(
        const QString& path, const std::function<bool()>& answered) override;
    std::expected<QList<FolderEntry>, ListingError> listNames(
        const QString& path, const std::function<bool()>& answered) override;
    std::optional<FileStat> stat(const QString& path) override;
    std::optional<FileStat> linkStat(const QString& path) override;
    // A look refused for a reason that is not the item's (NoAnswer::ofError) is no answer: a share
    // whose connection is gone has not lost its files.
    std::expected<std::optional<FileStat>, NoAnswer> lookUp(const QString& path, bool followLinks) override;
    bool exists(const QString& path) override;
    int readError(const QString& path) override;
    int writeError(const QString& path) override;

private:
    std::expected<QList<FolderEntry>, ListingError> list(
        const QString& path, const std::function<bool()>& answered, bool lookUpUntyped);
};

}  // namespace harkwell
