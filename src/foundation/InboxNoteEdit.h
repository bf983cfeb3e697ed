#pragma once
// A rewrite of a note as an edit of its bytes, for a vault its user writes in: the lines of the
// fields a write changes are put in place, or in where the renderer would put them among the known
// keys there, and every other byte stays as it was (keys of the user's and what is under them,
// comments, lists laid out as blocks, a known key the user changed, text that is not UTF-8). A note
// harkwell wrote and nobody touched comes out as the renderer would write it.

#include "foundation/InboxFrontmatter.h"

#include <QByteArray>

#include <optional>

namespace harkwell {

class InboxNoteEdit {
public:
    InboxNoteEdit() = delete;

    // `note` made to say `wanted` wherever the renderer's line of a field differs between `read` (the
    // record read from `note`) and `wanted`, and to hold `body` after its frontmatter when one is
    // given. Nothing when `note` has no frontmatter block, or when the edit would not read back as
    // `wanted` with `body` (a layout the line reader cannot place a line in with certainty): such a
    // note is left to its user rather than written over.
    static std::optional<QByteArray> apply(const QByteArray& note, const InboxFrontmatter& read, const InboxFrontmatter& wanted,
        const std::optional<QByteArray>& body = std::nullopt);

    // The bytes readBody gives as text: after the closing "---", without the line breaks that lead.
    static QByteArray bodyOf(const QByteArray& note);
    // The note as the reader reads it: bytes that are not UTF-8 stand as replacement characters.
    static QString text(const QByteArray& note);
};

}  // namespace harkwell
