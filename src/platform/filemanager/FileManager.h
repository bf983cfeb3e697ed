#pragma once
// The desktop's file manager, as the search panel uses it: showing a file selected in a window of
// its folder, and moving a file to the trash. Files are named by their URLs, which keep every byte
// of a name that is not valid UTF-8.

#include <QString>
#include <QUrl>

#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

struct FileManagerError {
    QString text;  // user-facing
};

class FileManager {
public:
    // Nothing once the file is shown, else why not.
    using Revealed = std::function<void(const std::optional<FileManagerError>& failure)>;

    virtual ~FileManager() = default;

    // Returns at once; when no file manager takes the request, the file's folder is opened instead.
    // `revealed`, when given, runs later on the calling (main) thread with the outcome.
    virtual void reveal(const QUrl& file, Revealed revealed = {}) = 0;
    // Blocking: waits on the file's disk. Safe to call from any thread.
    virtual std::expected<void, FileManagerError> moveToTrash(const QUrl& file) = 0;
};

}  // namespace harkwell
