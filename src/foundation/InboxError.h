#pragma once
// Why an inbox note or audio copy could not be read or written.

#include <QString>

#include <cstring>

namespace harkwell {

struct InboxError {
    enum class Kind {
        File,              // the file system's refusal: missing, no permission, no space, not UTF-8
        NoFrontmatter,     // the note does not open with a "---" block that is closed again
        InvalidId,         // the id cannot name a file inside the inbox
        SourceChanged,     // the file being copied was written to or replaced meanwhile
        SourceUnreadable,  // the file to be copied cannot be opened or read, or is no regular file
        SourceUnanswered,  // the file's disk stopped answering while it was copied; nobody waits any more
        Refused,           // what stands at an inbox name is not the vault's own: a link, a second name, no plain file
    };
    Kind kind = Kind::File;
    QString text;       // user-facing
    int systemError{};  // the errno behind a refusal of the file system, where there is one
    // SourceUnanswered only: why no answer came where it was not the disk's silence (harkwell's limit
    // on open files, a share's connection gone, a helper that could not start). User-facing.
    QString unansweredReason;

    // The system's own words for a refusal ("Read-only file system"), or the text where there are none.
    QString reason() const { return systemError ? QString::fromLocal8Bit(std::strerror(systemError)) : text; }

    // The note reader's own failure keeps the text the rest of the system knows it by.
    static constexpr char kNoFrontmatterText[] = "no frontmatter block";
};

}  // namespace harkwell
