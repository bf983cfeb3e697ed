#pragma once
// The audio an upload sends: the file name the service is told, and how its bytes are opened. The
// opening runs on a worker, once before the upload waits for its turn (for the size it announces)
// and again on the body's own thread as the bytes go out, so no descriptor is held while it waits.

#include "platform/files/OpenedFile.h"

#include <QString>

#include <functional>

namespace harkwell {

struct UploadFile {
    QString name;  // as the service is told it
    QString path;  // where it is, as the user is told it
    std::function<std::expected<OpenedFile, OpenFailure>()> open;

    // A regular file at `path`, its last name no link.
    static UploadFile atPath(const QString& path);
};

}  // namespace harkwell
