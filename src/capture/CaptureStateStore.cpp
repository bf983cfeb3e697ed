/*
 * Keeps the capture ledger for each watched folder, in three sets. seenByFolder holds names
 * already taken, each with first-seen time, canonical id and file-identity hints. m_held is a
 * memory-only set of names whose capture is under way. uncheckedByFolder holds names a first index
 * listed but has not judged yet, mirrored in m_uncheckedNames for lookup. The constructor loads
 * state.json through decode and CaptureStateMigration, setting a damaged file aside and falling
 * back to the legacy file. The mutating methods take m_lock, change m_state and rewrite the whole
 * file through persistLocked, so memory and disk move together.
 */
#include "capture/CaptureStateStore.h"

#include "capture/CaptureStateMigration.h"
#include "foundation/DateForms.h"
#include "foundation/HarkwellLog.h"
#include "platform/files/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace harkwell {

namespace {

// Writes each name as an object holding canonicalId and firstSeen. Absent or invalid hints are
// left out, and decodeEntry then reads them back as unknown.
QJsonObject encodeMap(const CaptureStateStore::FolderMap& map)
{
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QJsonObject entry{{QStringLiteral("canonicalId"), it.value().canonicalId},
            {QStringLiteral("firstSeen"), DateForms::internetDateTime(it.value().firstSeen)}};
        if (it.value().size)
            entry.insert(QStringLiteral("size"), double(*it.value().size));
        if (it.value().modified.isValid())
            entry.insert(QStringLiteral("modified"), it.value().modified.toUTC().toString(Qt::ISODateWithMs));
        // As text: a file's number may be past what a JSON number keeps exactly.
        if (it.value().device)
            entry.insert(QStringLiteral("device"), QString::number(*it.value().device));
        if (it.value().inode)
            entry.insert(QStringLiteral("inode"), QString::number(*it.value().inode));
        if (it.value().changed.isValid())
            entry.insert(QStringLiteral("changed"), it.value().changed.toUTC().toString(Qt::ISODateWithMs));
        object.insert(it.key(), entry);
    }
    return object;
}

// Only canonicalId and firstSeen are required. The error names the path that failed, for example
// "voiceMemosSeen.memo.m4a.canonicalId: expected a string".
std::expected<CaptureStateStore::SeenEntry, DecodeError> decodeEntry(const QJsonValue& value, const QString& place)
{
    if (!value.isObject())
        return std::unexpected(DecodeError{place + QStringLiteral(": expected an object")});
    const QJsonObject entry = value.toObject();
    const QJsonValue id = entry.value(QStringLiteral("canonicalId"));
    if (!id.isString())
        return std::unexpected(DecodeError{place + QStringLiteral(".canonicalId: expected a string")});
    const QJsonValue seen = entry.value(QStringLiteral("firstSeen"));
    const std::optional<QDateTime> firstSeen = seen.isString() ? DateForms::parseInternetDateTime(seen.toString()) : std::nullopt;
    if (!firstSeen)
        return std::unexpected(DecodeError{place + QStringLiteral(".firstSeen: expected an ISO 8601 date")});
    // Optional and only a hint for noticing a file that grew: a value that is no size is left out.
    std::optional<qint64> size;
    if (const QJsonValue taken = entry.value(QStringLiteral("size")); taken.isDouble()) {
        const double bytes = taken.toDouble();
        // A negative or fractional value, or one above 9.0e15, leaves the size unknown. For
        // example, -1 and 12.5 are both dropped.
        if (bytes >= 0 && bytes <= 9.0e15 && bytes == std::trunc(bytes))
            size = qint64(bytes);
    }
    QDateTime modified;
    if (const QJsonValue time = entry.value(QStringLiteral("modified")); time.isString())
        modified = QDateTime::fromString(time.toString(), Qt::ISODateWithMs).toUTC();
    // Hints as well: a value that is no number leaves the file's identity unknown, as in an older entry.
    const auto number = [&entry](const char* key) -> std::optional<quint64> {
        bool ok = false;
        // A value stored as a JSON number rather than text yields an empty string here, fails the
        // conversion and reads as unknown.
        const quint64 value = entry.value(QLatin1String(key)).toString().toULongLong(&ok);
        return ok ? std::optional(value) : std::nullopt;
    };
    QDateTime changed;
    if (const QJsonValue time = entry.value(QStringLiteral("changed")); time.isString())
        changed = QDateTime::fromString(time.toString(), Qt::ISODateWithMs).toUTC();
    return CaptureStateStore::SeenEntry{*firstSeen, id.toString(), size, modified, number("device"), number("inode"), changed};
}

// With `skipped`, an entry that does not decode is left out and counted instead of failing the map.
std::expected<CaptureStateStore::FolderMap, DecodeError> decodeMap(
    const QJsonValue& value, const QString& place, int* skipped = nullptr)
{
    // Without `skipped`, the first bad entry fails the whole map. A map value that is itself no
    // object always fails here, and readMap decides what that means.
    if (!value.isObject())
        return std::unexpected(DecodeError{place + QStringLiteral(": expected an object")});
    CaptureStateStore::FolderMap map;
    const QJsonObject object = value.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        auto entry = decodeEntry(it.value(), place + QLatin1Char('.') + it.key());
        if (entry)
            map.insert(it.key(), *entry);
        else if (skipped)
            ++*skipped;
        else
            return std::unexpected(entry.error());
    }
    return map;
}

// Absent and null both count as not given.
bool given(const QJsonValue& value) { return !value.isUndefined() && !value.isNull(); }

QJsonObject encodeUnchecked(const QMap<QString, CaptureStateStore::Unchecked>& unchecked)
{
    QJsonObject folders;
    for (auto it = unchecked.cbegin(); it != unchecked.cend(); ++it) {
        QJsonObject folder{{QStringLiteral("names"), QJsonArray::fromStringList(it->names)}};
        // Written only when positive. decodeUnchecked reads a missing count as 0.
        if (it->existing > 0)
            folder.insert(QStringLiteral("existing"), it->existing);
        // To the millisecond: a file written just after the launch, in the same second, is new.
        if (it->launched.isValid())
            folder.insert(QStringLiteral("launched"), it->launched.toUTC().toString(Qt::ISODateWithMs));
        folders.insert(it.key(), folder);
    }
    return folders;
}

// Whatever of it cannot be read is left out, never failing the ledger: a name left out is taken as
// new, a second copy at worst.
QMap<QString, CaptureStateStore::Unchecked> decodeUnchecked(const QJsonValue& value, QMap<QString, int>& launchless)
{
    // An absent key gives an empty object and so an empty result. A folder without a names array
    // is dropped without appearing in launchless.
    QMap<QString, CaptureStateStore::Unchecked> unchecked;
    const QJsonObject folders = value.toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        const QJsonObject folder = it.value().toObject();
        const QJsonValue names = folder.value(QStringLiteral("names"));
        if (!names.isArray())
            continue;
        CaptureStateStore::Unchecked entry;
        const QJsonValue launched = folder.value(QStringLiteral("launched"));
        if (launched.isString())
            entry.launched = QDateTime::fromString(launched.toString(), Qt::ISODateWithMs).toUTC();
        for (const QJsonValue& name : names.toArray()) {
            if (name.isString())
                entry.names.append(name.toString());
        }
        // Only what the log says once the index is complete: a value that is no count counts none.
        entry.existing = std::max(0, folder.value(QStringLiteral("existing")).toInt());
        // Judged against no launch, every name would count as there before it: they are taken as new.
        if (!entry.launched.isValid() || entry.launched.date().year() < 1970 || entry.launched.date().year() > 9999) {
            // This count feeds the log line in load. The folder is left out, so hasSeen no longer
            // answers for its names.
            launchless.insert(it.key(), int(entry.names.size()));
            continue;
        }
        unchecked.insert(it.key(), entry);
    }
    return unchecked;
}

}  // namespace

// Counts seenByFolder only, index markers included. voiceMemosSeen is not counted.
int CaptureStateStore::State::entryCount() const
{
    int count = 0;
    for (const FolderMap& map : seenByFolder)
        count += int(map.size());
    return count;
}

// voiceMemosSeen is always written, even when empty. uncheckedByFolder is written only when some
// folder has one.
QByteArray CaptureStateStore::State::encode() const
{
    QJsonObject folders;
    for (auto it = seenByFolder.cbegin(); it != seenByFolder.cend(); ++it)
        folders.insert(it.key(), encodeMap(it.value()));
    QJsonObject root{{QStringLiteral("seenByFolder"), folders}, {QStringLiteral("version"), version},
        {QStringLiteral("voiceMemosSeen"), encodeMap(voiceMemosSeen)}};
    if (!uncheckedByFolder.isEmpty())
        root.insert(QStringLiteral("uncheckedByFolder"), encodeUnchecked(uncheckedByFolder));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Strict: salvage runs without skipping, so any bad entry fails the whole decode. Launchless
// folders are still dropped and reported, not failed.
std::expected<CaptureStateStore::State, DecodeError> CaptureStateStore::State::decode(
    const QByteArray& json, QMap<QString, int>* launchless)
{
    auto decoded = salvage(json, false);
    if (!decoded)
        return std::unexpected(decoded.error());
    if (launchless)
        *launchless = decoded->launchless;
    return decoded->state;
}

std::expected<CaptureStateStore::State::Salvaged, DecodeError> CaptureStateStore::State::decodeSkippingInvalid(
    const QByteArray& json)
{
    return salvage(json, true);
}

std::expected<CaptureStateStore::State::Salvaged, DecodeError> CaptureStateStore::State::salvage(
    const QByteArray& json, bool skipInvalid)
{
    // Both a parse error and a valid document whose root is no object are rejected.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (!document.isObject())
        return std::unexpected(DecodeError{QStringLiteral("state.json is not a JSON object: ") + parseError.errorString()});
    const QJsonObject root = document.object();

    Salvaged result;
    int* skipped = skipInvalid ? &result.skipped : nullptr;
    State& state = result.state;
    state.version = 1;  // the first layout had no version key
    const QJsonValue version = root.value(QStringLiteral("version"));
    if (given(version)) {
        // For example, 2 is kept, while 2.5, the string "2" and 1e12 are all rejected.
        const double number = version.toDouble();
        // The range first: a number beyond what an integer holds has no conversion to test.
        if (!version.isDouble() || !(number >= INT_MIN && number <= INT_MAX) || number != std::trunc(number))
            return std::unexpected(DecodeError{QStringLiteral("version: expected an integer")});
        state.version = int(number);
    }

    // A folder whose value is no map counts as one invalid entry when skipping.
    const auto readMap
        = [&](const QJsonValue& value, const QString& place) -> std::expected<std::optional<FolderMap>, DecodeError> {
        auto map = decodeMap(value, place, skipped);
        if (map)
            return std::optional<FolderMap>(*map);
        if (!skipped)
            return std::unexpected(map.error());
        ++*skipped;
        return std::optional<FolderMap>();
    };

    const QJsonValue folders = root.value(QStringLiteral("seenByFolder"));
    if (given(folders)) {
        // When skipping, a non-object counts once, and toObject below then yields nothing to loop
        // over.
        if (!folders.isObject()) {
            if (!skipped)
                return std::unexpected(DecodeError{QStringLiteral("seenByFolder: expected an object")});
            ++*skipped;
        }
        const QJsonObject object = folders.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            auto map = readMap(it.value(), QStringLiteral("seenByFolder.") + it.key());
            if (!map)
                return std::unexpected(map.error());
            if (*map)
                state.seenByFolder.insert(it.key(), **map);
        }
    }

    const QJsonValue voiceMemos = root.value(QStringLiteral("voiceMemosSeen"));
    if (given(voiceMemos)) {
        auto map = readMap(voiceMemos, QStringLiteral("voiceMemosSeen"));
        if (!map)
            return std::unexpected(map.error());
        if (*map)
            state.voiceMemosSeen = **map;
    }
    // Never fails: whatever cannot be read is left out or reported in launchless.
    state.uncheckedByFolder = decodeUnchecked(root.value(QStringLiteral("uncheckedByFolder")), result.launchless);
    return result;
}

CaptureStateStore::CaptureStateStore(QString storePath, QString legacyPath, Clock& clock, FolderName folderName)
    : m_storePath(std::move(storePath)), m_legacyPath(std::move(legacyPath)), m_clock(clock), m_folderName(std::move(folderName))
{
    // A folder that cannot be made shows up as a failed write, which is logged.
    QDir().mkpath(QFileInfo(m_storePath).absolutePath());
    // A write cut short by a kill leaves its temporary behind; nothing else writes the ledger yet.
    if (const int removed = AtomicFile::removeLeftovers(m_storePath); removed > 0)
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture: removed %1 unfinished state.json write(s) left by an earlier run").arg(removed));
    // Called last, after the temporary leftovers are cleared, so a load never reads a half-written
    // file's sibling.
    load();
}

void CaptureStateStore::load()
{
    // Runs inside the constructor, before anyone else can reach the instance.
    QFile file(m_storePath);
    // A missing file goes straight to the legacy import.
    if (QFileInfo(m_storePath).isFile()) {
        // Stands as the error when the open below fails.
        std::expected<State, DecodeError> decoded = std::unexpected(DecodeError{QStringLiteral("it cannot be opened")});
        QMap<QString, int> launchless;
        if (file.open(QIODevice::ReadOnly))
            decoded = State::decode(file.readAll(), &launchless);
        file.close();
        for (auto it = launchless.cbegin(); it != launchless.cend(); ++it) {
            // The folderName callback may be empty or return nothing. The folder id is logged
            // instead.
            const QString name = m_folderName ? m_folderName(it.key()) : QString();
            HarkwellLog::log(QStringLiteral("[harkwell] capture: the names of %1 not looked at yet have no readable launch "
                                            "moment; %2 of them are taken as new")
                                 .arg(name.isEmpty() ? it.key() : name, QString::number(it.value())));
        }
        if (decoded) {
            m_state = CaptureStateMigration::migrate(*decoded);
            // The lookup sets are not stored, so they are rebuilt from the loaded lists.
            for (auto it = m_state.uncheckedByFolder.cbegin(); it != m_state.uncheckedByFolder.cend(); ++it)
                m_uncheckedNames.insert(it.key(), QSet<QString>(it->names.cbegin(), it->names.cend()));
            // Rewritten only when migration raised the version. A later version comes back
            // unchanged from migrate and is not written.
            if (m_state.version != decoded->version) {
                HarkwellLog::log(QStringLiteral("[harkwell] capture: migrated state v%1 -> v%2 (%3 entries)")
                                     .arg(decoded->version)
                                     .arg(m_state.version)
                                     .arg(m_state.entryCount()));
                persistLocked();
            }
            return;
        }
        // After setting the file aside, control falls through to the legacy import, so a damaged
        // ledger can be replaced from the legacy file.
        keepAside(decoded.error().text);
    }

    QFile legacy(m_legacyPath);
    if (!legacy.exists() || !legacy.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(legacy.readAll());
    const QJsonValue processed = document.object().value(QStringLiteral("processed"));
    // Any defect in the legacy file leaves the state empty and writes nothing.
    if (!document.isObject() || !processed.isArray())
        return;
    QStringList names;
    for (const QJsonValue& name : processed.toArray()) {
        // One non-string name abandons the whole legacy import.
        if (!name.isString())
            return;
        names.append(name.toString());
    }
    HarkwellLog::log(QStringLiteral("[harkwell] capture: migrating %1 entries from voice-memo-watcher state").arg(names.size()));
    // Every legacy name gets the same first-seen time: now.
    m_state = CaptureStateMigration::fromLegacyPythonState(names, m_clock.now());
    persistLocked();
}

void CaptureStateStore::keepAside(const QString& why)
{
    // Replacing it would lose the names it holds for good, so it stays for a person to look at. Its
    // last write still says something: every file that was there by then had been indexed or taken.
    m_startedFromDamagedFile = true;
    // Read before keepAside moves the file, since afterwards nothing is left at this path to ask.
    m_damagedFileWritten = QFileInfo(m_storePath).lastModified();
    const std::optional<QString> kept = AtomicFile::keepAside(m_storePath);
    HarkwellLog::log(QStringLiteral("[harkwell] capture: state.json could not be read (") + why + QLatin1Char(')')
                     + (kept ? QStringLiteral("; kept it as ") + QFileInfo(*kept).fileName() : QString())
                     + QStringLiteral("; files in the watched folders changed after its last write are taken as new"));
}

// Callers hold m_lock, or are in the constructor. A failed write is only logged, so memory stays
// ahead of disk until the next successful write.
void CaptureStateStore::persistLocked()
{
    if (auto written = AtomicFile::write(m_storePath, m_state.encode()); !written)
        HarkwellLog::log(QStringLiteral("[harkwell] capture: state persist failed: %1").arg(written.error().text));
}

// True if the name is taken, held or still unchecked. Any of the three keeps a poll from capturing
// it.
bool CaptureStateStore::hasSeen(const QString& name, const QString& folderId) const
{
    QMutexLocker locker(&m_lock);
    const auto folder = m_state.seenByFolder.constFind(folderId);
    if (folder != m_state.seenByFolder.cend() && folder->contains(name))
        return true;
    const auto held = m_held.constFind(folderId);
    if (held != m_held.cend() && held->contains(name))
        return true;
    const auto unchecked = m_uncheckedNames.constFind(folderId);
    return unchecked != m_uncheckedNames.cend() && unchecked->contains(name);
}

void CaptureStateStore::markSeen(const QString& name, const QString& canonicalId, const QString& folderId, const QDateTime& date)
{
    markSeen(QMap<QString, QString>{{name, canonicalId}}, folderId, date);
}

// Moves each name's held hints into its entry. A name that was never held gets empty hints. An
// existing entry is replaced, firstSeen included.
void CaptureStateStore::markSeen(const QMap<QString, QString>& names, const QString& folderId, const QDateTime& date)
{
    QMutexLocker locker(&m_lock);
    FolderMap& folder = m_state.seenByFolder[folderId];
    QHash<QString, Taken>& held = m_held[folderId];
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        const Taken taken = held.take(it.key());
        folder.insert(it.key(), {date, it.value(), taken.size, taken.modified, taken.device, taken.inode, taken.changed});
    }
    if (m_uncheckedNames.contains(folderId))
        dropUncheckedLocked(folderId, QSet<QString>(names.keyBegin(), names.keyEnd()));
    persistLocked();
}

// Marks the folder indexed and enters the existing names with no hints. It also replaces the
// folder's unchecked list, its launch and its existing count. An empty unchecked list clears both
// the stored list and its lookup set.
void CaptureStateStore::recordIndex(const QString& folderId, const QMap<QString, QString>& existing, const QStringList& unchecked,
    const QDateTime& launched, const QDateTime& date)
{
    QMutexLocker locker(&m_lock);
    FolderMap& folder = m_state.seenByFolder[folderId];
    folder.insert(QString::fromLatin1(kIndexMarker), {date, QString()});
    for (auto it = existing.cbegin(); it != existing.cend(); ++it)
        folder.insert(it.key(), {date, it.value(), std::nullopt});
    if (unchecked.isEmpty()) {
        m_state.uncheckedByFolder.remove(folderId);
        m_uncheckedNames.remove(folderId);
    } else {
        m_state.uncheckedByFolder.insert(folderId, {launched, unchecked, int(existing.size())});
        m_uncheckedNames.insert(folderId, QSet<QString>(unchecked.cbegin(), unchecked.cend()));
    }
    persistLocked();
}

// An absent folder gives a default Unchecked with an invalid launch and no names.
CaptureStateStore::Unchecked CaptureStateStore::unchecked(const QString& folderId) const
{
    QMutexLocker locker(&m_lock);
    return m_state.uncheckedByFolder.value(folderId);
}

// Adds the newly found existing names to the running count, then drops every looked-at name from
// the unchecked list, existing or not.
void CaptureStateStore::settleUnchecked(
    const QString& folderId, const QMap<QString, QString>& existing, const QStringList& looked, const QDateTime& date)
{
    QMutexLocker locker(&m_lock);
    FolderMap& folder = m_state.seenByFolder[folderId];
    for (auto it = existing.cbegin(); it != existing.cend(); ++it)
        folder.insert(it.key(), {date, it.value(), std::nullopt});
    if (const auto found = m_state.uncheckedByFolder.find(folderId); found != m_state.uncheckedByFolder.end())
        found->existing += int(existing.size());
    dropUncheckedLocked(folderId, QSet<QString>(looked.cbegin(), looked.cend()));
    persistLocked();
}

void CaptureStateStore::dropUncheckedLocked(const QString& folderId, const QSet<QString>& names)
{
    const auto found = m_state.uncheckedByFolder.find(folderId);
    // A first index under way before it listed anything keeps its launch until it records.
    if (found == m_state.uncheckedByFolder.end() || found->names.isEmpty())
        return;
    // Once the last name goes, both the stored entry and its lookup set are removed, so hasSeen
    // stops consulting them.
    found->names.removeIf([&names](const QString& name) { return names.contains(name); });
    if (found->names.isEmpty()) {
        m_state.uncheckedByFolder.erase(found);
        m_uncheckedNames.remove(folderId);
        return;
    }
    // Reached only with names still left, so the lookup set built at load or index already exists.
    QSet<QString>& lookup = m_uncheckedNames[folderId];
    for (const QString& name : names)
        lookup.remove(name);
}

void CaptureStateStore::markIndexed(const QString& folderId, const QDateTime& date)
{
    // Goes through markSeen, so the marker is an ordinary seen entry and is counted by seenCount.
    markSeen(QMap<QString, QString>{{QString::fromLatin1(kIndexMarker), QString()}}, folderId, date);
}

CaptureStateStore::Taken CaptureStateStore::Taken::of(const FileStat& stat)
{
    return Taken{stat.size, stat.modified, stat.device, stat.inode, stat.changed};
}

// Memory only: a held name is forgotten on restart and judged again. A second hold replaces the
// first hints.
void CaptureStateStore::hold(const QString& name, const QString& folderId, Taken taken)
{
    QMutexLocker locker(&m_lock);
    m_held[folderId].insert(name, taken);
}

// Refreshes the hints of an entry already taken, keeping its firstSeen and canonicalId. The held
// entry is dropped even when the name was never seen, and the file is written only when an entry
// changed.
void CaptureStateStore::retake(const QString& name, const QString& folderId, Taken taken)
{
    QMutexLocker locker(&m_lock);
    m_held[folderId].remove(name);
    const auto folder = m_state.seenByFolder.find(folderId);
    if (folder == m_state.seenByFolder.end() || !folder->contains(name))
        return;
    SeenEntry& entry = (*folder)[name];
    entry.size = taken.size;
    entry.modified = taken.modified;
    entry.device = taken.device;
    entry.inode = taken.inode;
    entry.changed = taken.changed;
    persistLocked();
}

// An invalid launch is ignored. A folder that already has an unchecked entry keeps its earlier
// launch.
void CaptureStateStore::beginIndex(const QString& folderId, const QDateTime& launched)
{
    QMutexLocker locker(&m_lock);
    if (!launched.isValid() || m_state.uncheckedByFolder.contains(folderId))
        return;
    m_state.uncheckedByFolder.insert(folderId, {launched, {}});
    persistLocked();
}

bool CaptureStateStore::isHeld(const QString& name, const QString& folderId) const
{
    QMutexLocker locker(&m_lock);
    const auto held = m_held.constFind(folderId);
    return held != m_held.cend() && held->contains(name);
}

// Returns a copy, taken under the lock.
std::optional<CaptureStateStore::SeenEntry> CaptureStateStore::entry(const QString& name, const QString& folderId) const
{
    QMutexLocker locker(&m_lock);
    const auto folder = m_state.seenByFolder.constFind(folderId);
    if (folder == m_state.seenByFolder.cend())
        return std::nullopt;
    const auto found = folder->constFind(name);
    if (found == folder->cend())
        return std::nullopt;
    return *found;
}

// Ends a hold without recording anything, so the name can be taken again later.
void CaptureStateStore::release(const QString& name, const QString& folderId)
{
    QMutexLocker locker(&m_lock);
    m_held[folderId].remove(name);
}

// Duplicates collapse in the set, so the result counts distinct names removed. For example,
// forget({"a","a","b"}) with only "a" seen returns 1. The folder map is created if absent, and its
// index marker is rewritten with the current time.
int CaptureStateStore::forget(const QStringList& names, const QString& folderId)
{
    QMutexLocker locker(&m_lock);
    FolderMap& folder = m_state.seenByFolder[folderId];
    int removed = 0;
    const QSet<QString> forgotten(names.cbegin(), names.cend());
    for (const QString& name : forgotten)
        removed += int(folder.remove(name));
    dropUncheckedLocked(folderId, forgotten);
    folder.insert(QString::fromLatin1(kIndexMarker), {m_clock.now(), QString()});
    persistLocked();
    return removed;
}

// The index marker counts as one entry.
int CaptureStateStore::seenCount(const QString& folderId) const
{
    QMutexLocker locker(&m_lock);
    return int(m_state.seenByFolder.value(folderId).size());
}

// A copy, so the caller can read it without holding the lock.
CaptureStateStore::State CaptureStateStore::snapshot() const
{
    QMutexLocker locker(&m_lock);
    return m_state;
}

}  // namespace harkwell
