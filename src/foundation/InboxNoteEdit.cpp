#include "foundation/InboxNoteEdit.h"

#include "foundation/InboxNoteFormat.h"

#include <QList>
#include <QStringList>

#include <algorithm>
#include <climits>

namespace harkwell {

namespace {

using Field = InboxNoteFormat::Field;
using Kind = InboxNoteFormat::KeyLine::Kind;

// Where a note's parts lie: the block between the opening "---" and the "\n---" that closes it,
// and the body after the line breaks that follow.
struct Parts {
    qsizetype close = 0;      // at the "\n---"
    qsizetype bodyStart = 0;  // at the body's first byte
};

// The byte length of a line break (as parseBody skips them) at `at`, or 0.
qsizetype leadingBreakAt(const QByteArray& note, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return i < note.size() ? static_cast<unsigned char>(note[i]) : 0u; };
    if (byte(at) >= 0x0A && byte(at) <= 0x0D)
        return 1;
    if (byte(at) == 0xC2 && byte(at + 1) == 0x85)
        return 2;
    if (byte(at) == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9))
        return 3;
    return 0;
}

std::optional<Parts> partsOf(const QByteArray& note)
{
    if (!note.startsWith("---"))
        return std::nullopt;
    const qsizetype close = note.indexOf("\n---", 3);
    if (close < 0)
        return std::nullopt;
    qsizetype start = close + 4;
    while (const qsizetype length = leadingBreakAt(note, start))
        start += length;
    return Parts{close, start};
}

// One line of the block, as the reader takes it and as it lies.
struct Line {
    QByteArray bytes;
    Kind kind = Kind::Skipped;
    std::optional<Field> field;
    qsizetype indent = 0;  // blanks and tabs before its first character
    bool blank = true;
    bool item = false;  // opens with "-": a list's item, under the key before it at the same indent
};

Line lineOf(QByteArray bytes, const InboxNoteFormat::KeyLine& taken)
{
    Line line;
    const QString text = QString::fromUtf8(bytes);
    while (line.indent < text.size() && (text[line.indent] == u' ' || text[line.indent] == u'\t'))
        ++line.indent;
    line.blank = text.trimmed().isEmpty();
    line.item = text.sliced(line.indent).startsWith(QLatin1Char('-'));
    line.kind = taken.kind;
    if (taken.kind == Kind::SourceKey || taken.kind == Kind::TopLevelKey)
        line.field = InboxNoteFormat::fieldOf(taken.kind == Kind::SourceKey, taken.key);
    line.bytes = std::move(bytes);
    return line;
}

// The block's lines, each taken as the reader takes the block: trimmed as a whole, so the lines of
// white space at either end are not there for it and the first and last lose theirs.
QList<Line> blockLines(const QByteArray& block)
{
    const QList<QByteArray> pieces = block.split('\n');
    QStringList texts;
    for (const QByteArray& piece : pieces)
        texts.append(QString::fromUtf8(piece));
    qsizetype first = 0;
    qsizetype last = texts.size() - 1;
    while (first <= last && texts[first].trimmed().isEmpty())
        ++first;
    while (last >= first && texts[last].trimmed().isEmpty())
        --last;
    QStringList asRead;
    for (qsizetype i = first; i <= last; ++i)
        asRead.append(texts[i]);
    if (!asRead.isEmpty()) {
        qsizetype lead = 0;
        while (lead < asRead.front().size() && asRead.front()[lead].isSpace())
            ++lead;
        asRead.front().remove(0, lead);
        while (!asRead.back().isEmpty() && asRead.back().back().isSpace())
            asRead.back().chop(1);
    }
    const QList<InboxNoteFormat::KeyLine> taken = InboxNoteFormat::keyLines(asRead);
    QList<Line> lines;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const bool read = i >= first && i <= last;
        lines.append(lineOf(pieces[i], read ? taken[i - first] : InboxNoteFormat::KeyLine{}));
    }
    return lines;
}

// Past the lines under the key at `at`: those indented deeper, its list's items, and the blank
// lines between them.
qsizetype endOfKey(const QList<Line>& lines, qsizetype at)
{
    qsizetype end = at + 1;
    for (qsizetype i = at + 1; i < lines.size(); ++i) {
        if (lines[i].blank)
            continue;
        if (lines[i].indent > lines[at].indent || (lines[i].indent == lines[at].indent && lines[i].item))
            end = i + 1;
        else
            break;
    }
    return end;
}

// Whether the line is one the reader takes as a key of this part of the block.
bool isKeyOf(const Line& line, bool source)
{
    return line.field && InboxNoteFormat::isSourceField(*line.field) == source
           && line.kind == (source ? Kind::SourceKey : Kind::TopLevelKey);
}

// The place among the top-level keys the "source:" block has in the renderer's order.
constexpr int kSourceBlockOrder = static_cast<int>(Field::SourceType);

// Where a line of `field` goes when the note has none: after the nearest known key that the
// renderer writes before it (and what is under that key), else before the nearest one it writes
// after it. The first line (the rest of the opening "---") is never moved down.
std::optional<qsizetype> placeFor(const QList<Line>& lines, int order, bool source)
{
    std::optional<qsizetype> before;
    std::optional<qsizetype> after;
    int beforeOrder = -1;
    int afterOrder = INT_MAX;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        int lineOrder = -1;
        if (isKeyOf(lines[i], source))
            lineOrder = static_cast<int>(*lines[i].field);
        else if (!source && lines[i].kind == Kind::SourceHeader)
            lineOrder = kSourceBlockOrder;
        else
            continue;
        if (lineOrder < order && lineOrder >= beforeOrder) {
            beforeOrder = lineOrder;
            before = i;
        } else if (lineOrder > order && lineOrder < afterOrder) {
            afterOrder = lineOrder;
            after = i;
        }
    }
    if (before)
        return endOfKey(lines, *before);
    if (after)
        return *after;
    if (!source)
        return lines.size();
    for (qsizetype i = lines.size() - 1; i >= 1; --i) {
        if (lines[i].kind == Kind::SourceHeader)
            return i + 1;
    }
    return std::nullopt;  // no source block
}

Line keyLine(const InboxNoteFormat::FieldLine& field)
{
    Line line;
    line.bytes = field.line.toUtf8();
    const bool source = InboxNoteFormat::isSourceField(field.field);
    line.kind = source ? Kind::SourceKey : Kind::TopLevelKey;
    line.field = field.field;
    line.indent = source ? 2 : 0;
    line.blank = false;
    return line;
}

// The line of `field` set to `wanted` (none: taken out), where the reader takes it.
void setField(QList<Line>& lines, Field field, const std::optional<InboxNoteFormat::FieldLine>& wanted)
{
    const bool source = InboxNoteFormat::isSourceField(field);
    // The reader keeps the last of a key written twice: that one is the field's.
    qsizetype last = -1;
    for (qsizetype i = lines.size() - 1; i >= 1 && !wanted; --i) {
        if (isKeyOf(lines[i], source) && *lines[i].field == field)
            lines.remove(i, endOfKey(lines, i) - i);
    }
    if (!wanted)
        return;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (isKeyOf(lines[i], source) && *lines[i].field == field)
            last = i;
    }
    if (last >= 0) {
        lines.remove(last, endOfKey(lines, last) - last);
        lines.insert(last, keyLine(*wanted));
        return;
    }
    if (const std::optional<qsizetype> at = placeFor(lines, static_cast<int>(field), source)) {
        lines.insert(*at, keyLine(*wanted));
        return;
    }
    // A note without a source block gets one, where the renderer writes it.
    Line header;
    header.bytes = "source:";
    header.kind = Kind::SourceHeader;
    header.blank = false;
    const qsizetype at = *placeFor(lines, kSourceBlockOrder, false);
    lines.insert(at, keyLine(*wanted));
    lines.insert(at, header);
}

std::optional<InboxNoteFormat::FieldLine> lineFor(const QList<InboxNoteFormat::FieldLine>& lines, Field field)
{
    for (const InboxNoteFormat::FieldLine& line : lines) {
        if (line.field == field)
            return line;
    }
    return std::nullopt;
}

// The renderer's lines of a record, its creation time left out unless `withCreated`: a note
// without a usable one reads as made at the moment of reading, which no two readings share.
QList<InboxNoteFormat::FieldLine> comparable(const InboxFrontmatter& record, bool withCreated)
{
    QList<InboxNoteFormat::FieldLine> lines = InboxNoteFormat::fieldLines(record);
    if (!withCreated)
        lines.removeIf([](const InboxNoteFormat::FieldLine& line) { return line.field == Field::Created; });
    return lines;
}

// The closing "---" and what follows it, the body given in place of the old one. The line breaks
// before the body stay; an empty body that had fewer than two gets the renderer's empty line.
QByteArray afterBlock(const QByteArray& note, const Parts& parts, const std::optional<QByteArray>& body)
{
    if (!body)
        return note.sliced(parts.close);
    QByteArray breaks = note.sliced(parts.close + 4, parts.bodyStart - parts.close - 4);
    if (parts.bodyStart == note.size() && !body->isEmpty())
        breaks.append(QByteArray(std::max<qsizetype>(0, 2 - breaks.count('\n')), '\n'));
    return note.sliced(parts.close, 4) + breaks + *body;
}

}  // namespace

QString InboxNoteEdit::text(const QByteArray& note) { return QString::fromUtf8(note); }

QByteArray InboxNoteEdit::bodyOf(const QByteArray& note)
{
    if (const std::optional<Parts> parts = partsOf(note))
        return note.sliced(parts->bodyStart);
    return InboxNoteFormat::parseBody(text(note)).toUtf8();
}

std::optional<QByteArray> InboxNoteEdit::apply(
    const QByteArray& note, const InboxFrontmatter& read, const InboxFrontmatter& wanted, const std::optional<QByteArray>& body)
{
    const std::optional<Parts> parts = partsOf(note);
    if (!parts)
        return std::nullopt;
    QList<Line> lines = blockLines(note.sliced(3, parts->close - 3));
    const QList<InboxNoteFormat::FieldLine> readLines = InboxNoteFormat::fieldLines(read);
    const QList<InboxNoteFormat::FieldLine> wantedLines = InboxNoteFormat::fieldLines(wanted);
    bool createdChanged = false;
    for (int each = 0; each <= static_cast<int>(Field::ArchivedTo); ++each) {
        const auto field = static_cast<Field>(each);
        const std::optional<InboxNoteFormat::FieldLine> was = lineFor(readLines, field);
        const std::optional<InboxNoteFormat::FieldLine> now = lineFor(wantedLines, field);
        if (was == now)
            continue;
        createdChanged = createdChanged || field == Field::Created;
        setField(lines, field, now);
    }

    QByteArrayList block;
    for (const Line& line : lines)
        block.append(line.bytes);
    const QByteArray result = "---" + block.join('\n') + afterBlock(note, *parts, body);

    // What the reader makes of the edit is what the write wanted, or the note is not written.
    const auto reread = InboxNoteFormat::parseFrontmatter(text(result));
    if (!reread || comparable(*reread, createdChanged) != comparable(wanted, createdChanged))
        return std::nullopt;
    return result;
}

}  // namespace harkwell
