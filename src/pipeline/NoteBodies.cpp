/*
 * Decides what a capture note's body becomes once its transcript arrives. pastPartialNotice strips
 * the partial notice so that isHarkwellsOwn can judge only what follows it. withTranscript then
 * either replaces a body of harkwell's own with the transcript or appends the transcript under the
 * user's words. Both paths pass through withPartialNotice, so a note with partialOf keeps its
 * notice first.
 */
#include "pipeline/NoteBodies.h"

#include "foundation/InboxWriter.h"
#include "pipeline/CapturePipeline.h"

namespace harkwell {

namespace {

// The body after the partial notice and the line breaks under it, when it opens with one.
QByteArray pastPartialNotice(const InboxFrontmatter& note, const QByteArray& body)
{
    if (!note.partialOf)
        return body;
    const QByteArray notice = InboxWriter::partialNotice(*note.partialOf).toUtf8();
    if (!body.startsWith(notice))
        return body;
    qsizetype start = notice.size();
    // Every line break under the notice is skipped, so notice + "\n\n" + "abc" leaves "abc".
    while (start < body.size() && body[start] == '\n')
        ++start;
    return body.sliced(start);
}

}  // namespace

bool NoteBodies::isHarkwellsOwn(const InboxFrontmatter& note, const QByteArray& body)
{
    const QByteArray rest = pastPartialNotice(note, body);
    return rest.isEmpty() || (rest.startsWith(CapturePipeline::kNotSentPrefix) && !rest.contains('\n'));
}

QByteArray NoteBodies::withTranscript(const InboxFrontmatter& note, const QByteArray& body, const QString& transcript)
{
    if (isHarkwellsOwn(note, body))
        return withPartialNotice(note, transcript.toUtf8());
    const QByteArray words = withPartialNotice(note, body);
    const QByteArray text = transcript.toUtf8();
    // An empty transcript is excluded because every body ends with an empty string.
    if (!text.isEmpty() && words.endsWith(text))
        return words;
    // The gap always leaves exactly one empty line: "abc" gets "\n\n", "abc\n" gets "\n" and
    // "abc\n\n" gets nothing.
    const QByteArray gap = words.endsWith("\n\n") ? QByteArray() : words.endsWith('\n') ? QByteArray("\n") : QByteArray("\n\n");
    return words + gap + text;
}

QByteArray NoteBodies::withPartialNotice(const InboxFrontmatter& note, const QByteArray& body)
{
    if (!note.partialOf)
        return body;
    const QByteArray notice = InboxWriter::partialNotice(*note.partialOf).toUtf8();
    if (body.startsWith(notice))
        return body;
    return body.isEmpty() ? notice : notice + "\n\n" + body;
}

}  // namespace harkwell
