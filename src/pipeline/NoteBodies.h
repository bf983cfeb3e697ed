#pragma once
// The body of a capture's note as the pipeline writes it: what of it is harkwell's own, and where
// the transcript goes when the user wrote in the note before it came.

#include "foundation/InboxFrontmatter.h"

#include <QByteArray>
#include <QString>

namespace harkwell {

class NoteBodies {
public:
    NoteBodies() = delete;

    // Whether the body holds nothing but what harkwell writes there before a transcript: nothing,
    // its one-line "not sent" notice, the notice of a note cut from an unfinished file, or both.
    static bool isHarkwellsOwn(const InboxFrontmatter& note, const QByteArray& body);
    // The body once the transcript is in. A body of harkwell's own gives way to it, as it always
    // did. Words of the user's stay first, byte for byte, as they were written into the note before
    // the transcript existed, and the transcript follows under them after an empty line: the edit
    // is an addition at the end, so no line of the user's moves, and a transcript written into the
    // note again is not added twice.
    static QByteArray withTranscript(const InboxFrontmatter& note, const QByteArray& body, const QString& transcript);
    // The body opened by the line that names the whole capture (InboxWriter::partialNotice), when the
    // note is cut from an unfinished file and the body does not say so yet; the rest as it was.
    static QByteArray withPartialNotice(const InboxFrontmatter& note, const QByteArray& body);
};

}  // namespace harkwell
