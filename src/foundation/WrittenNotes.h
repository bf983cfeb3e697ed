#pragma once
// Tells a note that holds what harkwell last wrote into it from one changed since. The digest of
// the bytes written rides on the file itself, as an extended attribute set on the temporary before
// it is renamed into place: it names exactly the file harkwell wrote, with no second file to keep
// in step, to clean up, or to outlive its note. A save in place changes the bytes; a save through
// a new file (or a file system that keeps no attributes) leaves no digest: either way the note
// counts as changed, and changed is what keeps a note.

#include <QByteArray>
#include <QString>

namespace harkwell {

class WrittenNotes {
public:
    WrittenNotes() = delete;

    // Marks the open file `fd` as holding `bytes`, written by harkwell. A file system that refuses
    // the attribute leaves the note unmarked.
    static void mark(int fd, const QByteArray& bytes);
    // Whether the file at `path` holds exactly the bytes harkwell last marked it with.
    static bool holdsWhatWasWritten(const QString& path);

    static constexpr char kAttribute[] = "user.harkwell.written";
};

}  // namespace harkwell
