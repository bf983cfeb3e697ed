/*
 * Turns the recorder's value types to and from JSON and builds the bytes of recording.json. Each
 * reader sends every field through one JsonFields, reads all of them, and checks it once at the
 * end, so a decode returns either the error it holds or the whole value. Nested objects (a source,
 * each segment, the levels) are read with their own reader or context, and their error is passed
 * up. Dates go through a DateReader fixed to one DateDecoding for the whole decode, so a file can
 * be decoded again in another form. Enum raw values come from small pair tables searched in order.
 */
#include "foundation/RecordingTypes.h"

#include "foundation/DateForms.h"
#include "foundation/JsonFields.h"
#include "platform/identity/Identity.h"
#include "platform/paths/Paths.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <limits>

namespace harkwell {

// ---- RecordingSource

QJsonObject RecordingSource::toJson() const
{
    // The two shapes are {"allAudio":{}} and {"app":{"bundleID":…,"name":…}}; for all-audio,
    // bundleId and name are not written.
    if (kind == Kind::AllAudio)
        return {{QStringLiteral("allAudio"), QJsonObject()}};
    return {{QStringLiteral("app"), QJsonObject{{QStringLiteral("bundleID"), bundleId}, {QStringLiteral("name"), name}}}};
}

std::expected<RecordingSource, DecodeError> RecordingSource::fromJson(const QJsonObject& object)
{
    const bool hasAll = object.contains(QStringLiteral("allAudio"));
    const bool hasApp = object.contains(QStringLiteral("app"));
    // Only these two keys are counted: both or neither fail with kInvalidKeysText, while any other
    // key next to one of them is ignored.
    if (int(hasAll) + int(hasApp) != 1)
        return std::unexpected(DecodeError{QString::fromLatin1(kInvalidKeysText)});
    JsonFields fields(object);
    if (hasAll) {
        // The allAudio value must be an object; its contents are never read.
        fields.object(QStringLiteral("allAudio"));
        if (!fields.ok())
            return std::unexpected(*fields.error());
        return allAudio();
    }
    JsonFields app(fields.object(QStringLiteral("app")), QStringLiteral("app"));
    RecordingSource source = RecordingSource::app(app.string(QStringLiteral("bundleID")), app.string(QStringLiteral("name")));
    // A non-object "app" is reported from the outer reader before any missing bundleID or name
    // inside it.
    if (!fields.ok())
        return std::unexpected(*fields.error());
    if (!app.ok())
        return std::unexpected(*app.error());
    return source;
}

std::optional<RecordingSource> RecordingSource::optionalField(JsonFields& fields, const QString& key)
{
    // An absent key yields none with no error; a present but broken source fails the field under
    // `key` and also yields none, so the caller must still check fields.ok().
    const std::optional<QJsonObject> object = fields.optionalObject(key);
    if (!object)
        return std::nullopt;
    auto decoded = fromJson(*object);
    if (!decoded) {
        fields.fail(key, decoded.error().text);
        return std::nullopt;
    }
    return *decoded;
}

size_t qHash(const RecordingSource& source, size_t seed) noexcept
{
    // Kind is hashed too, so all-audio and an app with two empty strings hash apart, as they
    // compare unequal.
    return qHashMulti(seed, int(source.kind), source.bundleId, source.name);
}

// ---- EchoCancellationMode, AudioOutputKind

namespace {
// An enum value missing from the table gives an empty string.
template <typename Enum, size_t N> QString rawOf(const std::pair<Enum, const char*> (&table)[N], Enum value)
{
    for (const auto& [candidate, raw] : table)
        if (candidate == value)
            return QString::fromLatin1(raw);
    return {};
}

// The match is exact and case-sensitive; text not in the table gives none, for example "Automatic"
// against "automatic".
template <typename Enum, size_t N> std::optional<Enum> fromRaw(const std::pair<Enum, const char*> (&table)[N], const QString& raw)
{
    for (const auto& [candidate, text] : table)
        if (raw == QLatin1String(text))
            return candidate;
    return std::nullopt;
}

constexpr std::pair<EchoCancellationMode, const char*> kEchoModes[] = {
    {EchoCancellationMode::Automatic, "automatic"},
    {EchoCancellationMode::On, "on"},
    {EchoCancellationMode::Off, "off"},
};

constexpr std::pair<AudioOutputKind, const char*> kOutputKinds[] = {
    {AudioOutputKind::BuiltInSpeakers, "builtInSpeakers"},
    {AudioOutputKind::ExternalSpeakers, "externalSpeakers"},
    {AudioOutputKind::Headphones, "headphones"},
    {AudioOutputKind::Unknown, "unknown"},
};
}  // namespace

QString toRawValue(EchoCancellationMode mode) { return rawOf(kEchoModes, mode); }
std::optional<EchoCancellationMode> echoCancellationModeFromRaw(const QString& raw) { return fromRaw(kEchoModes, raw); }
// Listed separately from kEchoModes, so adding a mode means updating both.
QList<EchoCancellationMode> allEchoCancellationModes()
{
    return {EchoCancellationMode::Automatic, EchoCancellationMode::On, EchoCancellationMode::Off};
}

QString toRawValue(AudioOutputKind kind) { return rawOf(kOutputKinds, kind); }
std::optional<AudioOutputKind> audioOutputKindFromRaw(const QString& raw) { return fromRaw(kOutputKinds, raw); }

bool isSpeakers(AudioOutputKind kind)
{
    return kind == AudioOutputKind::BuiltInSpeakers || kind == AudioOutputKind::ExternalSpeakers;
}

// ---- RecordingOptions and the catalog's entries

QJsonObject RecordingOptions::toJson() const
{
    QJsonObject object{{QStringLiteral("source"), source.toJson()}, {QStringLiteral("includeMicrophone"), includeMicrophone}};
    // microphoneUID is left out when none, so an absent key reads back as the default input.
    if (microphoneUid)
        object.insert(QStringLiteral("microphoneUID"), *microphoneUid);
    return object;
}

std::expected<RecordingOptions, DecodeError> RecordingOptions::fromJson(const QJsonObject& object)
{
    JsonFields fields(object);
    RecordingOptions options;
    // Source is decoded only after the plain fields pass, so a missing includeMicrophone is
    // reported ahead of a bad source.
    const QJsonObject source = fields.object(QStringLiteral("source"));
    options.includeMicrophone = fields.boolean(QStringLiteral("includeMicrophone"));
    options.microphoneUid = fields.optionalString(QStringLiteral("microphoneUID"));
    if (!fields.ok())
        return std::unexpected(*fields.error());
    auto decoded = RecordingSource::fromJson(source);
    if (!decoded)
        return std::unexpected(decoded.error());
    options.source = *decoded;
    return options;
}

size_t qHash(const RecordingOptions& options, size_t seed) noexcept
{
    // has_value is hashed as well, so none and an empty uid hash differently, matching operator==.
    return qHashMulti(seed, options.source, options.includeMicrophone, options.microphoneUid.value_or(QString()),
        options.microphoneUid.has_value());
}

size_t qHash(const AudioApp& app, size_t seed) noexcept
{
    // Ids are hashed in list order, so the same ids in another order hash differently, as they
    // compare unequal.
    return qHashMulti(
        seed, app.bundleId, app.name, qHashRange(app.processObjectIds.begin(), app.processObjectIds.end()), app.isPlaying);
}

size_t qHash(const AudioInputDevice& device, size_t seed) noexcept
{
    return qHashMulti(seed, device.uid, device.name, device.isDefault);
}

// ---- RecordingSidecar

namespace {

QJsonValue dateValue(const QDateTime& time) { return DateForms::internetDateTime(time); }

struct DateReader {
    RecordingSidecar::DateDecoding form;

    std::optional<QDateTime> read(JsonFields& fields, const QString& key, bool required) const
    {
        // Required dates use number or string, which fail on absence; optional ones use the
        // optional readers, which give none for an absent key.
        if (form == RecordingSidecar::DateDecoding::ReferenceSeconds) {
            const auto seconds = required ? std::optional(fields.number(key)) : fields.optionalNumber(key);
            // Returns none both on a failed read and on an absent optional key; only the first
            // leaves an error in `fields`.
            if (!fields.ok() || !seconds)
                return std::nullopt;
            return DateForms::fromReferenceSeconds(*seconds);
        }
        const auto text = required ? std::optional(fields.string(key)) : fields.optionalString(key);
        if (!fields.ok() || !text)
            return std::nullopt;
        // The flag tells the parser whether to accept fractional seconds; Iso8601 and
        // Iso8601Fractional share the string path.
        const auto date = DateForms::parseInternetDateTime(*text, form == RecordingSidecar::DateDecoding::Iso8601Fractional);
        // A string that does not parse fails the field, so a required date cannot slip through as
        // none.
        if (!date)
            fields.fail(key, QStringLiteral("not an ISO 8601 date"));
        return date;
    }
};

QJsonObject segmentToJson(const RecordingSidecar::Segment& segment)
{
    // These keys are always written; each optional member below is written only when set, so
    // absence round-trips as none.
    QJsonObject object{
        {QStringLiteral("file"), segment.file},
        {QStringLiteral("startedAt"), dateValue(segment.startedAt)},
        {QStringLiteral("sampleRate"), segment.sampleRate},
        {QStringLiteral("reason"), segment.reason},
    };
    if (segment.endedAt)
        object.insert(QStringLiteral("endedAt"), dateValue(*segment.endedAt));
    if (segment.micDeviceName)
        object.insert(QStringLiteral("micDeviceName"), *segment.micDeviceName);
    if (segment.source)
        object.insert(QStringLiteral("source"), segment.source->toJson());
    if (segment.channelLayout)
        object.insert(QStringLiteral("channelLayout"), *segment.channelLayout);
    if (segment.echoCancelled)
        object.insert(QStringLiteral("echoCancelled"), *segment.echoCancelled);
    if (segment.echoReferenceDelay)
        object.insert(QStringLiteral("echoReferenceDelay"), *segment.echoReferenceDelay);
    return object;
}

std::expected<RecordingSidecar::Segment, DecodeError> segmentFromJson(
    const QJsonObject& object, const QString& context, const DateReader& dates)
{
    JsonFields fields(object, context);
    RecordingSidecar::Segment segment;
    segment.file = fields.string(QStringLiteral("file"));
    // Readers join the name to the work folder: anything but one name in it would reach elsewhere.
    if (fields.ok() && !RecordingPaths::isWorkFolderName(segment.file))
        fields.fail(QStringLiteral("file"), QStringLiteral("not a file name in the work folder"));
    // On failure this holds an invalid QDateTime, but the error in `fields` makes the whole
    // segment fail.
    segment.startedAt = dates.read(fields, QStringLiteral("startedAt"), true).value_or(QDateTime());
    segment.endedAt = dates.read(fields, QStringLiteral("endedAt"), false);
    segment.sampleRate = fields.number(QStringLiteral("sampleRate"));
    segment.micDeviceName = fields.optionalString(QStringLiteral("micDeviceName"));
    segment.reason = fields.string(QStringLiteral("reason"));
    segment.source = RecordingSource::optionalField(fields, QStringLiteral("source"));
    segment.channelLayout = fields.optionalString(QStringLiteral("channelLayout"));
    segment.echoCancelled = fields.optionalBoolean(QStringLiteral("echoCancelled"));
    segment.echoReferenceDelay = fields.optionalNumber(QStringLiteral("echoReferenceDelay"));
    if (!fields.ok())
        return std::unexpected(*fields.error());
    return segment;
}

// A level the file holds beyond what a float holds is brought to the nearer end, so that it stays
// finite and what is written of it reads back.
float asFloat(double value)
{
    // For example, 1e39 is stored as about 3.4e38, the largest float; values within range pass
    // unchanged.
    return static_cast<float>(
        std::clamp(value, double(-std::numeric_limits<float>::max()), double(std::numeric_limits<float>::max())));
}

}  // namespace

QString RecordingSidecar::defaultAppVersion()
{
    const QString version = QString::fromLatin1(identity::kVersion);
    // An empty build version is written as "?" so appVersion is never empty.
    return version.isEmpty() ? QStringLiteral("?") : version;
}

QString RecordingSidecar::channelLayoutWith(const QString& newLayout) const
{
    // The set is seeded with newLayout, so with no segments the result is newLayout. With segments
    // carrying A, nothing and A, newLayout A gives A; if one carries B, the set holds two and the
    // result is mixed.
    QSet<QString> layouts{newLayout};
    for (const Segment& segment : segments)
        if (segment.channelLayout)
            layouts.insert(*segment.channelLayout);
    return layouts.size() == 1 ? newLayout : QString::fromLatin1(ChannelLayout::kMixed);
}

QJsonObject RecordingSidecar::toJson() const
{
    QJsonArray segmentArray;
    for (const Segment& segment : segments)
        segmentArray.append(segmentToJson(segment));
    // These keys are always written, even when empty or false; optional members below appear only
    // when set.
    QJsonObject object{
        {QStringLiteral("id"), id},
        {QStringLiteral("startedAt"), dateValue(startedAt)},
        {QStringLiteral("source"), source.toJson()},
        {QStringLiteral("channelLayout"), channelLayout},
        {QStringLiteral("segments"), segmentArray},
        {QStringLiteral("status"), status},
        {QStringLiteral("systemSideSilent"), systemSideSilent},
        {QStringLiteral("micSideSilent"), micSideSilent},
        {QStringLiteral("appVersion"), appVersion},
    };
    if (endedAt)
        object.insert(QStringLiteral("endedAt"), dateValue(*endedAt));
    if (microphoneName)
        object.insert(QStringLiteral("microphoneName"), *microphoneName);
    if (levels)
        object.insert(QStringLiteral("levels"), QJsonObject{
                                                    {QStringLiteral("micPeak"), double(levels->micPeak)},
                                                    {QStringLiteral("micRMS"), double(levels->micRms)},
                                                    {QStringLiteral("systemPeak"), double(levels->systemPeak)},
                                                    {QStringLiteral("systemRMS"), double(levels->systemRms)},
                                                });
    if (submittedParts)
        object.insert(QStringLiteral("submittedParts"), QJsonArray::fromStringList(*submittedParts));
    if (reconstructed)
        object.insert(QStringLiteral("reconstructed"), *reconstructed);
    if (echoCancellation)
        object.insert(QStringLiteral("echoCancellation"), *echoCancellation);
    if (outputKind)
        object.insert(QStringLiteral("outputKind"), *outputKind);
    if (lostSeconds)
        object.insert(QStringLiteral("lostSeconds"), *lostSeconds);
    return object;
}

// QJsonObject stores its keys sorted, so the output has a fixed key order.
QByteArray RecordingSidecar::encode() const { return QJsonDocument(toJson()).toJson(QJsonDocument::Indented); }

std::expected<RecordingSidecar, DecodeError> RecordingSidecar::fromJson(const QJsonObject& object, DateDecoding dateForm)
{
    const DateReader dates{dateForm};
    JsonFields fields(object);
    RecordingSidecar sidecar;
    sidecar.id = fields.string(QStringLiteral("id"));
    // A failed required date leaves an invalid time here; the final check returns the error
    // instead.
    sidecar.startedAt = dates.read(fields, QStringLiteral("startedAt"), true).value_or(QDateTime());
    sidecar.endedAt = dates.read(fields, QStringLiteral("endedAt"), false);
    const QJsonObject source = fields.object(QStringLiteral("source"));
    // Source is decoded only while earlier reads have passed; its error is filed under "source".
    if (fields.ok()) {
        if (auto decoded = RecordingSource::fromJson(source))
            sidecar.source = *decoded;
        else
            fields.fail(QStringLiteral("source"), decoded.error().text);
    }
    sidecar.microphoneName = fields.optionalString(QStringLiteral("microphoneName"));
    sidecar.channelLayout = fields.string(QStringLiteral("channelLayout"));
    const QJsonArray segmentArray = fields.array(QStringLiteral("segments"));
    sidecar.segments.clear();
    // The loop stops at the first failed segment. The context, such as "segments[2]", names the
    // index in the error.
    for (qsizetype index = 0; fields.ok() && index < segmentArray.size(); ++index) {
        const QString context = QStringLiteral("segments[%1]").arg(index);
        if (!segmentArray.at(index).isObject()) {
            fields.fail(context, QStringLiteral("expected an object"));
            // An element that is not an object ends the loop, since toObject would give an empty
            // object.
            break;
        }
        if (auto segment = segmentFromJson(segmentArray.at(index).toObject(), context, dates))
            sidecar.segments.append(*segment);
        else
            fields.fail(segment.error());
    }
    sidecar.status = fields.string(QStringLiteral("status"));
    sidecar.systemSideSilent = fields.boolean(QStringLiteral("systemSideSilent"));
    sidecar.micSideSilent = fields.boolean(QStringLiteral("micSideSilent"));
    // Levels are optional as a whole, but once present all four numbers are required, and a
    // failure is raised on the outer reader.
    if (const auto levels = fields.optionalObject(QStringLiteral("levels"))) {
        JsonFields levelFields(*levels, QStringLiteral("levels"));
        sidecar.levels = LevelsSummary{asFloat(levelFields.number(QStringLiteral("micPeak"))),
            asFloat(levelFields.number(QStringLiteral("micRMS"))), asFloat(levelFields.number(QStringLiteral("systemPeak"))),
            asFloat(levelFields.number(QStringLiteral("systemRMS")))};
        if (!levelFields.ok())
            fields.fail(*levelFields.error());
    }
    sidecar.submittedParts = fields.optionalStrings(QStringLiteral("submittedParts"));
    sidecar.reconstructed = fields.optionalBoolean(QStringLiteral("reconstructed"));
    sidecar.echoCancellation = fields.optionalString(QStringLiteral("echoCancellation"));
    sidecar.outputKind = fields.optionalString(QStringLiteral("outputKind"));
    sidecar.lostSeconds = fields.optionalNumber(QStringLiteral("lostSeconds"));
    sidecar.appVersion = fields.string(QStringLiteral("appVersion"));
    // Every field has been read by now, so the error returned is the one `fields` holds after all
    // reads.
    if (!fields.ok())
        return std::unexpected(*fields.error());
    return sidecar;
}

std::expected<RecordingSidecar, DecodeError> RecordingSidecar::decode(const QByteArray& bytes, DateDecoding dates)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // Malformed bytes and a top-level array or scalar each fail before any field is read.
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(DecodeError{QStringLiteral("not JSON: %1").arg(parseError.errorString())});
    if (!document.isObject())
        return std::unexpected(DecodeError{QStringLiteral("not a JSON object")});
    return fromJson(document.object(), dates);
}

QString RecordingPaths::workFolder(const QString& id) { return Paths::recordingFolder(id); }

bool RecordingPaths::isWorkFolderName(const QString& id)
{
    // Rejects "", ".", "..", anything with a slash such as "a/b", and embedded NULs, so joining
    // the id to the recordings folder yields exactly one folder beneath it.
    return !id.isEmpty() && !id.contains(QLatin1Char('/')) && !id.contains(QChar(u'\0')) && id != QLatin1String(".")
           && id != QLatin1String("..");
}

QString recordingCanonicalId(const QDateTime& time)
{
    // The C locale keeps digits and the pattern independent of user settings; the time is first
    // converted to local time.
    return QLocale::c().toString(time.toLocalTime(), QStringLiteral("yyMMdd-HHmmss"));
}

}  // namespace harkwell
