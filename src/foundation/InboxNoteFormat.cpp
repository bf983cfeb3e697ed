#include "foundation/InboxNoteFormat.h"

#include "foundation/DateForms.h"
#include "platform/files/RegularFile.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace harkwell {

namespace {

// The characters a YAML reader ends a line at; a value holding one would split its line and
// could smuggle in keys of its own.
bool isYamlLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Controls a YAML reader refuses anywhere in a document (tab is allowed).
bool isYamlUnprintable(QChar c)
{
    const char16_t u = c.unicode();
    return (u < 0x20 && u != u'\t') || u == 0x7F || (u >= 0x80 && u <= 0x9F) || u == 0xFFFE || u == 0xFFFF;
}

// The value as it can stand on its one line of a UTF-8 file: line breaks and controls become
// blanks, and a lone surrogate (which UTF-8 cannot hold) the replacement character.
QString oneLine(QString value)
{
    for (qsizetype i = 0; i < value.size(); ++i) {
        QChar& c = value[i];
        if (isYamlLineBreak(c) || isYamlUnprintable(c)) {
            c = QLatin1Char(' ');
        } else if (c.isHighSurrogate() && i + 1 < value.size() && value[i + 1].isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            c = QChar(QChar::ReplacementCharacter);
        }
    }
    return value;
}

bool holdsFlowIndicator(const QString& value)
{
    return std::any_of(value.begin(), value.end(),
        [](QChar c) { return c == QLatin1Char('[') || c == QLatin1Char(']') || c == QLatin1Char('{') || c == QLatin1Char('}'); });
}

QString doubleQuoted(QString value)
{
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + value + QLatin1Char('"');
}

// Characters that make a YAML reader see a list, a mapping, an alias, a tag, a block scalar or
// an error instead of plain text when they open a value.
bool opensWithIndicator(const QString& value)
{
    static const QString kIndicators = QStringLiteral("[]{}-*&!|>%@`'?,");
    return !value.isEmpty() && kIndicators.contains(value.front());
}

// White space of any kind at either end: a YAML reader drops blanks and tabs there, and other
// spaces are kept in quotes so that no reader can differ about them.
bool hasSpaceAtAnEnd(const QString& value)
{
    const auto isSpace = [](QChar c) { return c.isSpace() || c == QChar(QChar::ByteOrderMark); };
    return !value.isEmpty() && (isSpace(value.front()) || isSpace(value.back()));
}

// Plain text a YAML reader resolves to something other than text: a number in any of the forms
// of YAML 1.1 and 1.2 (underscores, sexagesimal, octal, hexadecimal, binary, .inf, .nan), a date,
// the merge key "<<" or the value key "=". The booleans and nulls are the reserved words.
bool resolvesToOtherThanText(const QString& value)
{
    static const QRegularExpression kNumberOrDate(
        QStringLiteral("^(?:[-+]?(?:[0-9][0-9_]*(?::[0-5]?[0-9])*(?:\\.[0-9_]*)?|\\.[0-9_]+)(?:[eE][-+]?[0-9]+)?"
                       "|[-+]?0[xXoObB][0-9a-fA-F_]+"
                       "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
                       "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2})$"));
    return value == QLatin1String("<<") || value == QLatin1String("=") || kNumberOrDate.match(value).hasMatch();
}

// A value (already on one line) that a YAML reader would not give back as this exact text when
// written bare. A tab anywhere ends a plain value for the reader.
bool needsQuotes(const QString& value)
{
    return value.isEmpty() || value.contains(QLatin1Char(':')) || value.contains(QLatin1Char('#'))
           || value.contains(QLatin1Char('"')) || value.contains(QLatin1Char('\t')) || hasSpaceAtAnEnd(value)
           || InboxNoteFormat::yamlReservedWords().contains(value.toLower()) || opensWithIndicator(value)
           || resolvesToOtherThanText(value);
}

// What a YAML reader takes for white space around a value: blanks and tabs, nothing else.
bool isHorizontalSpace(QChar c) { return c == QLatin1Char('\t') || c == QLatin1Char(' '); }

QString trimHorizontal(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isHorizontalSpace(text[start]))
        ++start;
    while (end > start && isHorizontalSpace(text[end - 1]))
        --end;
    return text.sliced(start, end - start).toString();
}

bool isBodyLeadingBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

std::optional<QString> nonEmpty(const QString& value) { return value.isEmpty() ? std::nullopt : std::optional(value); }

std::optional<int> decimalInteger(const QString& value)
{
    static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+$"));
    if (!form.match(value).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

// The text between the opening "---" and the first line that starts with "---" after it.
std::optional<QString> extractFrontmatter(const QString& text)
{
    if (!text.startsWith(QLatin1String("---")))
        return std::nullopt;
    const qsizetype close = text.indexOf(QLatin1String("\n---"), 3);
    if (close < 0)
        return std::nullopt;
    return text.sliced(3, close - 3).trimmed();
}

struct FieldKey {
    InboxNoteFormat::Field field;
    const char* key;
};

// Every field's key, in the renderer's order.
constexpr FieldKey kFieldKeys[] = {
    {InboxNoteFormat::Field::Id, "id"},
    {InboxNoteFormat::Field::Created, "created"},
    {InboxNoteFormat::Field::Classification, "classification"},
    {InboxNoteFormat::Field::Status, "status"},
    {InboxNoteFormat::Field::Confidence, "confidence"},
    {InboxNoteFormat::Field::SourceType, "type"},
    {InboxNoteFormat::Field::SourceOrigin, "origin"},
    {InboxNoteFormat::Field::AudioPath, "audio_path"},
    {InboxNoteFormat::Field::AudioDurationSec, "audio_duration_sec"},
    {InboxNoteFormat::Field::IngestionTool, "ingestion_tool"},
    {InboxNoteFormat::Field::ExternalId, "external_id"},
    {InboxNoteFormat::Field::MirelonJobStatus, "mirelon_job_status"},
    {InboxNoteFormat::Field::UploadedAt, "uploaded_at"},
    {InboxNoteFormat::Field::AfterTranscriptAt, "after_transcript_at"},
    {InboxNoteFormat::Field::PartialOf, "partial_of"},
    {InboxNoteFormat::Field::App, "app"},
    {InboxNoteFormat::Field::Microphone, "microphone"},
    {InboxNoteFormat::Field::ChannelLayout, "channel_layout"},
    {InboxNoteFormat::Field::LostAudioSec, "lost_audio_sec"},
    {InboxNoteFormat::Field::TargetSkill, "target_skill"},
    {InboxNoteFormat::Field::TargetFolder, "target_folder"},
    {InboxNoteFormat::Field::Title, "title"},
    {InboxNoteFormat::Field::Tags, "tags"},
    {InboxNoteFormat::Field::ProcessedAt, "processed_at"},
    {InboxNoteFormat::Field::ProcessedBy, "processed_by"},
    {InboxNoteFormat::Field::OutputFile, "output_file"},
    {InboxNoteFormat::Field::ArchivedTo, "archived_to"},
};

constexpr bool keysInFieldOrder()
{
    for (int i = 0; i < int(std::size(kFieldKeys)); ++i) {
        if (static_cast<int>(kFieldKeys[i].field) != i)
            return false;
    }
    return true;
}
static_assert(keysInFieldOrder(), "kFieldKeys is indexed by Field");

const char* keyOf(InboxNoteFormat::Field field) { return kFieldKeys[static_cast<int>(field)].key; }

void apply(InboxFrontmatter& record, InboxNoteFormat::Field field, const QString& raw, const QString& value)
{
    using Field = InboxNoteFormat::Field;
    switch (field) {
    case Field::Id:
        record.id = value;
        break;
    case Field::Created:
        if (const auto date = DateForms::parseInternetDateTime(value))
            record.created = *date;
        break;
    case Field::Classification:
        record.classification = value;
        break;
    case Field::Status:
        record.status = value;
        break;
    case Field::Confidence:
        record.confidence = value;
        break;
    case Field::SourceType:
        record.sourceType = value;
        break;
    case Field::SourceOrigin:
        record.sourceOrigin = value;
        break;
    case Field::AudioPath:
        record.audioPath = value;
        break;
    case Field::AudioDurationSec:
        record.audioDurationSec = decimalInteger(value);
        break;
    case Field::IngestionTool:
        record.ingestionTool = value;
        break;
    case Field::ExternalId:
        record.externalId = nonEmpty(value);
        break;
    case Field::MirelonJobStatus:
        record.mirelonJobStatus = nonEmpty(value);
        break;
    case Field::UploadedAt:
        record.uploadedAt = DateForms::parseInternetDateTime(value);
        break;
    case Field::AfterTranscriptAt:
        record.afterTranscriptAt = DateForms::parseInternetDateTime(value);
        break;
    case Field::PartialOf:
        record.partialOf = nonEmpty(value);
        break;
    case Field::App:
        record.recorderSource = nonEmpty(value);
        break;
    case Field::Microphone:
        record.recorderMicrophone = nonEmpty(value);
        break;
    case Field::ChannelLayout:
        record.recorderChannelLayout = nonEmpty(value);
        break;
    case Field::LostAudioSec: {
        bool ok = false;
        const double seconds = value.toDouble(&ok);
        record.recorderLostSeconds = ok && std::isfinite(seconds) ? std::optional(seconds) : std::nullopt;
        break;
    }
    case Field::TargetSkill:
        record.targetSkill = nonEmpty(value);
        break;
    case Field::TargetFolder:
        record.targetFolder = nonEmpty(value);
        break;
    case Field::Title:
        record.title = nonEmpty(value);
        break;
    case Field::Tags:
        record.tags = InboxNoteFormat::parseInlineList(raw);
        break;
    case Field::ProcessedAt:
        record.processedAt = DateForms::parseInternetDateTime(value);
        break;
    case Field::ProcessedBy:
        record.processedBy = nonEmpty(value);
        break;
    case Field::OutputFile:
        record.outputFile = nonEmpty(value);
        break;
    case Field::ArchivedTo:
        record.archivedTo = nonEmpty(value);
        break;
    }
}

// The tags as one flow list.
QString tagsLine(const QStringList& tags)
{
    QStringList items;
    for (const QString& tag : tags) {
        // Inside the flow list a bracket or brace anywhere would end or open a collection.
        const QString value = oneLine(tag);
        items.append(needsQuotes(value) || holdsFlowIndicator(value) ? doubleQuoted(value) : value);
    }
    return QStringLiteral("tags: [") + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

const QStringList& InboxNoteFormat::yamlReservedWords()
{
    static const QStringList words{QStringLiteral("y"), QStringLiteral("n"), QStringLiteral("yes"), QStringLiteral("no"),
        QStringLiteral("on"), QStringLiteral("off"), QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("null"),
        QStringLiteral("~")};
    return words;
}

QString InboxNoteFormat::yamlString(const QString& raw)
{
    const QString value = oneLine(raw);
    return needsQuotes(value) ? doubleQuoted(value) : value;
}

QString InboxNoteFormat::unquote(const QString& raw)
{
    if (raw.size() >= 2 && raw.startsWith(QLatin1Char('"')) && raw.endsWith(QLatin1Char('"'))) {
        QString inner = raw.sliced(1, raw.size() - 2);
        inner.replace(QLatin1String("\\\""), QLatin1String("\""));
        inner.replace(QLatin1String("\\\\"), QLatin1String("\\"));
        return inner;
    }
    if (raw == QLatin1String("null") || raw == QLatin1String("~"))
        return {};
    return raw;
}

QStringList InboxNoteFormat::parseInlineList(const QString& raw)
{
    if (!raw.startsWith(QLatin1Char('[')) || !raw.endsWith(QLatin1Char(']')) || raw.size() < 2)
        return {};
    QStringList items;
    for (const QString& piece : raw.sliced(1, raw.size() - 2).split(QLatin1Char(','))) {
        const QString item = unquote(trimHorizontal(piece));
        if (!item.isEmpty())
            items.append(item);
    }
    return items;
}

std::optional<InboxNoteFormat::Field> InboxNoteFormat::fieldOf(bool inSource, QStringView key)
{
    for (const FieldKey& known : kFieldKeys) {
        if (isSourceField(known.field) == inSource && key == QLatin1String(known.key))
            return known.field;
    }
    return std::nullopt;
}

QList<InboxNoteFormat::FieldLine> InboxNoteFormat::fieldLines(const InboxFrontmatter& f)
{
    QList<FieldLine> lines;
    auto prefix = [](Field field) {
        return QLatin1String(isSourceField(field) ? "  " : "") + QLatin1String(keyOf(field)) + QStringLiteral(": ");
    };
    // Every text goes through the one quoting rule, the service's status text and the pipeline's
    // fields as much as the user's: "processing: 50%" or "null" must read back as that text.
    auto quoted = [&](Field field, const QString& value) { lines.append({field, prefix(field) + yamlString(value)}); };
    auto date = [&](Field field, const QDateTime& value) {
        lines.append({field, prefix(field) + DateForms::internetDateTime(value)});
    };

    quoted(Field::Id, f.id);
    date(Field::Created, f.created);
    quoted(Field::Classification, f.classification);
    quoted(Field::Status, f.status);
    quoted(Field::Confidence, f.confidence);
    quoted(Field::SourceType, f.sourceType);
    quoted(Field::SourceOrigin, f.sourceOrigin);
    quoted(Field::AudioPath, f.audioPath);
    if (f.audioDurationSec)
        lines.append({Field::AudioDurationSec, prefix(Field::AudioDurationSec) + QString::number(*f.audioDurationSec)});
    quoted(Field::IngestionTool, f.ingestionTool);
    if (f.externalId)
        quoted(Field::ExternalId, *f.externalId);
    if (f.mirelonJobStatus)
        quoted(Field::MirelonJobStatus, *f.mirelonJobStatus);
    if (f.uploadedAt)
        date(Field::UploadedAt, *f.uploadedAt);
    if (f.afterTranscriptAt)
        date(Field::AfterTranscriptAt, *f.afterTranscriptAt);
    if (f.partialOf)
        quoted(Field::PartialOf, *f.partialOf);
    if (f.recorderSource)
        quoted(Field::App, *f.recorderSource);
    if (f.recorderMicrophone)
        quoted(Field::Microphone, *f.recorderMicrophone);
    if (f.recorderChannelLayout)
        quoted(Field::ChannelLayout, *f.recorderChannelLayout);
    if (f.recorderLostSeconds)
        lines.append({Field::LostAudioSec, prefix(Field::LostAudioSec) + QString::number(*f.recorderLostSeconds, 'f', 1)});
    // Absent is written as empty: left out, the key would read back as its default "/transcript".
    quoted(Field::TargetSkill, f.targetSkill.value_or(QString()));
    if (f.targetFolder)
        quoted(Field::TargetFolder, *f.targetFolder);
    if (f.title)
        quoted(Field::Title, *f.title);
    if (!f.tags.isEmpty())
        lines.append({Field::Tags, tagsLine(f.tags)});
    if (f.processedAt)
        date(Field::ProcessedAt, *f.processedAt);
    if (f.processedBy)
        quoted(Field::ProcessedBy, *f.processedBy);
    if (f.outputFile)
        quoted(Field::OutputFile, *f.outputFile);
    if (f.archivedTo)
        quoted(Field::ArchivedTo, *f.archivedTo);
    return lines;
}

QString InboxNoteFormat::render(const InboxFrontmatter& f, const QString& body)
{
    QStringList lines{QStringLiteral("---")};
    for (const FieldLine& field : fieldLines(f)) {
        if (field.field == Field::SourceType)
            lines.append(QStringLiteral("source:"));
        lines.append(field.line);
    }
    lines.append(QStringLiteral("---"));
    lines.append(QString());
    lines.append(body);
    return lines.join(QLatin1Char('\n'));
}

QList<InboxNoteFormat::KeyLine> InboxNoteFormat::keyLines(const QStringList& blockLines)
{
    QList<KeyLine> taken;
    taken.reserve(blockLines.size());
    bool inSource = false;
    for (const QString& line : blockLines) {
        KeyLine& keyLine = taken.emplace_back();
        if (line.isEmpty())
            continue;
        const bool indented = line.startsWith(QLatin1String("  "));
        const QString trimmed = trimHorizontal(line);
        const qsizetype colon = trimmed.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            inSource = inSource && indented;
            continue;
        }
        keyLine.key = trimHorizontal(QStringView(trimmed).first(colon));
        keyLine.raw = trimHorizontal(QStringView(trimmed).sliced(colon + 1));
        if (!indented && keyLine.key == QLatin1String("source")) {
            inSource = true;
            keyLine.kind = KeyLine::Kind::SourceHeader;
        } else if (indented && inSource) {
            keyLine.kind = KeyLine::Kind::SourceKey;
        } else {
            keyLine.kind = KeyLine::Kind::TopLevelKey;
            inSource = false;
        }
    }
    return taken;
}

std::expected<InboxFrontmatter, InboxError> InboxNoteFormat::parseFrontmatter(const QString& text)
{
    const auto block = extractFrontmatter(text);
    if (!block)
        return std::unexpected(InboxError{InboxError::Kind::NoFrontmatter, QString::fromLatin1(InboxError::kNoFrontmatterText)});

    InboxFrontmatter record;
    record.created = QDateTime::currentDateTimeUtc();
    for (const KeyLine& line : keyLines(block->split(QLatin1Char('\n')))) {
        const bool inSource = line.kind == KeyLine::Kind::SourceKey;
        if (!inSource && line.kind != KeyLine::Kind::TopLevelKey)
            continue;
        if (const std::optional<Field> field = fieldOf(inSource, line.key))
            apply(record, *field, line.raw, unquote(line.raw));
    }
    return record;
}

QString InboxNoteFormat::parseBody(const QString& text)
{
    if (text.size() < 4)
        return text;
    // A note that opens with "---" ends its block where the frontmatter reader does, even when the
    // block is empty ("---\n---"); any other text is searched from after a first "---" line.
    const qsizetype close = text.indexOf(QLatin1String("\n---"), text.startsWith(QLatin1String("---")) ? 3 : 4);
    if (close < 0)
        return text;
    qsizetype start = close + 4;
    while (start < text.size() && isBodyLeadingBreak(text[start]))
        ++start;
    return text.sliced(start);
}

std::expected<QString, InboxError> InboxNoteFormat::decodeText(const QString& path, const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::unexpected(InboxError{InboxError::Kind::File, QStringLiteral("%1 is not UTF-8 text").arg(path)});
    return text;
}

std::expected<QString, InboxError> InboxNoteFormat::readText(const QString& path)
{
    const auto bytes = RegularFile::read(path);
    if (!bytes)
        return std::unexpected(InboxError{InboxError::Kind::File, bytes.error().text});
    return decodeText(path, *bytes);
}

std::expected<InboxFrontmatter, InboxError> InboxNoteFormat::readFrontmatter(const QString& path)
{
    // The keys end at the first line that starts with "---"; the body after it, however long, is
    // not read.
    const auto head = RegularFile::readThrough(path, "\n---", kFrontmatterLimit);
    if (!head)
        return std::unexpected(InboxError{InboxError::Kind::File, head.error().text});
    if (head->size() >= kFrontmatterLimit && !head->endsWith("\n---"))
        return std::unexpected(InboxError{InboxError::Kind::NoFrontmatter, QString::fromLatin1(InboxError::kNoFrontmatterText)});
    const auto text = decodeText(path, *head);
    if (!text)
        return std::unexpected(text.error());
    return parseFrontmatter(*text);
}

std::expected<QString, InboxError> InboxNoteFormat::readBody(const QString& path)
{
    const auto text = readText(path);
    if (!text)
        return std::unexpected(text.error());
    return parseBody(*text);
}

}  // namespace harkwell
