#pragma once
// Reads a watched file: its bytes copied into a file being written, or compared with a file kept
// before. The source is another program's file, perhaps on a mount that answers slowly or not at
// all, and perhaps still being written: only a regular file is read (a symbolic link put in its
// place could lead anywhere, a FIFO would hold the read until some writer turned up), and a copy of
// a source written to or replaced meanwhile is refused. Blocking, for a worker thread, or for the
// file helper's child process when the source lies off the local disks.

#include "platform/filesystem/FileSystem.h"

#include <QString>

#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

struct SourceCopyError {
    enum class Kind {
        Unreadable,  // the source cannot be opened or read, or is no regular file
        Changed,     // the source was written to or replaced while it was read
        Unanswered,  // its disk stopped answering: nobody waits for the copy any more
        Write,       // the copy could not be written
    };
    Kind kind = Kind::Unreadable;
    QString text;  // user-facing: what failed, the path and the system's reason
    // Unanswered only: why no answer came where it is not the disk's silence ("harkwell has too many
    // files open (…)", "its connection is gone (…)", a helper that could not start); user-facing.
    QString reason;
};

// How a watched file stands to a copy kept of it before.
enum class SourceComparison {
    Same,       // the same bytes
    Continues,  // the copy's audio, past its container's header, is the file's at the same offsets
    Other,      // anything else, a shorter file among them
};

class SourceCopy {
public:
    // Writes the bytes of `sourcePath` into `destination` (open for writing, at its start;
    // `destinationName` names it in errors) as they stood when it was opened, and checks afterwards
    // that the source is still that same file, unchanged. `expected`, when given, is the state the
    // source must have at its opening. `answered`, when given, is told after each call to the
    // source's disk (the open, each look, each block read of at most what one call to a user-space
    // mount reads, the close); a false answer ends the copy (Unanswered). Writes nothing but the bytes:
    // syncing and naming the copy is the caller's.
    static std::expected<void, SourceCopyError> copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
        int destination, const QString& destinationName, const std::function<bool()>& answered = {});

    // Whether `source` holds the same bytes as `kept`, read in blocks, so that a long recording costs
    // no memory. `answered` is told after each call to the source's disk; a false answer ends the
    // comparison with false.
    static bool sameBytes(const QString& kept, const QString& source, const std::function<bool()>& answered);
    // How `source` stands to `kept`, read in blocks as sameBytes(); Other when either cannot be read.
    // A recorder that goes on writing a file rewrites the lengths in its header, so a file that
    // continues the copy may differ from it there (AudioPayload), and nowhere else.
    static SourceComparison compare(const QString& kept, const QString& source, const std::function<bool()>& answered);
};

}  // namespace harkwell
