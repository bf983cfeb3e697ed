/*
 * Builds an UploadFile named after the path's last part, reopening that path on each call.
 */
#include "service/UploadFile.h"

#include <QFileInfo>

namespace harkwell {

UploadFile UploadFile::atPath(const QString& path)
{
    return UploadFile{QFileInfo(path).fileName(), path, [path] { return OpenedFile::open(path); }};
}

}  // namespace harkwell
