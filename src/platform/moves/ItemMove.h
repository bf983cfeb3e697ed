#pragma once
// Moves a file or folder to a new path without ever replacing what is there: one rename that
// refuses an existing destination, or, across file systems, a copy made beside the destination and
// put in place whole (also without replacing), synced, then the source removed. A move cut short
// (a kill, a crash) leaves either an unfinished copy beside the destination, which
// removeUnfinishedCopies() clears, or a source whose copy is already in place, which isHeldAt()
// recognises; the source itself is never lost.

#include "platform/files/AtomicFile.h"

#include <QString>
#include <QStringList>

#include <expected>

namespace harkwell {

class ItemMove {
public:
    // The error's text is the system's reason alone ("File exists"), for the caller to place.
    static std::expected<void, FileError> move(const QString& source, const QString& destination);

    // Removes the copies that cross-disk moves into `folder` began and never put in place; returns
    // their names. Call only where no move into `folder` can be under way.
    static QStringList removeUnfinishedCopies(const QString& folder);

    // Whether everything at `source` is also at `destination`, byte for byte (folders entry by entry,
    // links by their targets): then removing `source` loses nothing. What a cross-disk move cut
    // short while removing its source leaves behind, whole or in part. Reads both in full.
    static bool isHeldAt(const QString& source, const QString& destination);
};

}  // namespace harkwell
