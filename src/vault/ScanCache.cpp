/*
 * Saves and loads the last listings, preferring a compact binary file encoded by ScanCacheFormat
 * over the older JSON file beside it. save() encodes both lists and skips the write when the
 * digest matches the caller's and the file exists. Otherwise it writes the file atomically and
 * then deletes the JSON file. load() maps the compact file when it can and reads it otherwise. It
 * turns to loadJson() only when the compact file does not exist.
 */
#include "vault/ScanCache.h"

#include "foundation/DateForms.h"
#include "foundation/JsonFields.h"
#include "platform/paths/Paths.h"
#include "vault/ScanCacheFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace harkwell {

QJsonObject ScanCache::toJson() const
{
    return QJsonObject{
        {QStringLiteral("vaultFiles"), FileEntry::toJson(vaultFiles)},
        {QStringLiteral("remoteFiles"), FileEntry::toJson(remoteFiles)},
        {QStringLiteral("savedAt"), DateForms::referenceSeconds(savedAt)},
    };
}

std::expected<ScanCache, DecodeError> ScanCache::fromJson(const QJsonObject& object)
{
    JsonFields fields(object);
    const QJsonArray vault = fields.array(QStringLiteral("vaultFiles"));
    const QJsonArray remote = fields.array(QStringLiteral("remoteFiles"));
    const double savedAt = fields.number(QStringLiteral("savedAt"));
    // A single check after all three reads covers any missing or mistyped field.
    if (!fields.ok())
        return std::unexpected(*fields.error());

    ScanCache cache;
    auto vaultFiles = FileEntry::fromJson(vault);
    // The list's name is put before the entry error text so that the message says which list
    // failed.
    if (!vaultFiles)
        return std::unexpected(DecodeError{QStringLiteral("vaultFiles") + vaultFiles.error().text});
    auto remoteFiles = FileEntry::fromJson(remote);
    if (!remoteFiles)
        return std::unexpected(DecodeError{QStringLiteral("remoteFiles") + remoteFiles.error().text});
    cache.vaultFiles = std::move(*vaultFiles);
    cache.remoteFiles = std::move(*remoteFiles);
    cache.savedAt = DateForms::fromReferenceSeconds(savedAt);
    return cache;
}

QString ScanCache::filePath()
{
    const QFileInfo json(Paths::scanCacheFile());
    // Same folder and base name as the JSON file, with ".bin" in place of the suffix; for example,
    // "caches/scan.json" gives "caches/scan.bin".
    return json.path() + QLatin1Char('/') + json.completeBaseName() + QStringLiteral(".bin");
}

std::expected<quint64, FileError> ScanCache::save(
    const QList<FileEntry>& vault, const QList<FileEntry>& remotes, const QDateTime& savedAt, std::optional<quint64> unlessDigest)
{
    const QString path = filePath();
    ScanCacheFormat::Encoded encoded = ScanCacheFormat::encode(vault, remotes, savedAt);
    // The digest covers the listing but neither ids nor savedAt, so a rescan that found the same
    // files writes nothing. The existence check still rewrites a file deleted since.
    if (unlessDigest == encoded.listingDigest && QFileInfo::exists(path))
        return encoded.listingDigest;
    QDir().mkpath(QFileInfo(path).path());
    // A cache needs no sync: losing the newest one to a power cut only means a slower first menu.
    if (auto written = AtomicFile::write(path, encoded.pieces, AtomicFile::Durability::Unsynced); !written)
        return std::unexpected(written.error());
    // Removed only after the compact file is written, so a failed write leaves the JSON cache
    // readable.
    QFile::remove(Paths::scanCacheFile());
    return encoded.listingDigest;
}

std::expected<ScanCache, DecodeError> ScanCache::load()
{
    QFile compact(filePath());
    if (compact.open(QIODevice::ReadOnly)) {
        // Read in place: a copy of a large cache would cost as much again in fresh pages.
        if (const qint64 size = compact.size(); size > 0) {
            if (uchar* mapped = compact.map(0, size)) {
                auto decoded = ScanCacheFormat::decode(QByteArrayView(mapped, size));
                // Unmapped right after decoding, so the decoded cache must hold nothing that
                // points into the mapped bytes.
                compact.unmap(mapped);
                return decoded;
            }
        }
        // Reached when the file is empty or mapping fails; an empty file then fails decoding for
        // want of a header.
        const QByteArray bytes = compact.readAll();
        if (compact.error() != QFileDevice::NoError)
            return std::unexpected(
                DecodeError{QStringLiteral("The scan cache could not be read: %1").arg(compact.errorString())});
        return ScanCacheFormat::decode(bytes);
    }
    // A compact file that exists but cannot be opened is an error, and the JSON file is not tried
    // instead.
    if (compact.exists())
        return std::unexpected(DecodeError{QStringLiteral("The scan cache could not be read: %1").arg(compact.errorString())});
    return loadJson();
}

std::expected<ScanCache, DecodeError> ScanCache::loadJson()
{
    QFile file(Paths::scanCacheFile());
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(DecodeError{QStringLiteral("The scan cache could not be read: %1").arg(file.errorString())});
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Unparsable JSON, a top-level value that is not an object, and bad fields each give their own
    // message.
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(DecodeError{QStringLiteral("The scan cache is not JSON: %1").arg(parseError.errorString())});
    if (!document.isObject())
        return std::unexpected(DecodeError{QStringLiteral("The scan cache is not a JSON object.")});
    return fromJson(document.object());
}

}  // namespace harkwell
