/*
 * Keeps one domain's settings as a single JSON object in a file, read whole and rewritten whole
 * under one process-wide lock. read() and write() expect the caller to hold that lock. Before
 * write() replaces a file that exists but will not open as a JSON object, it renames that file
 * aside with an .invalid suffix. Typed getters return a fallback or nullopt when the stored value
 * has another JSON type. Dates are stored as ISO text with milliseconds, clamped to years 1
 * through 9999 in UTC.
 */
#include "platform/defaults/Defaults.h"

#include "platform/files/AtomicFile.h"
#include "platform/identity/Identity.h"
#include "platform/paths/Paths.h"
#include "platform/syslog/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>

#include <algorithm>
#include <cstdio>

namespace harkwell {

namespace {
// One lock for all domains: read-modify-write of a defaults file must not interleave. Process-wide:
// the files are the process's, whichever Defaults object writes them.
QMutex& defaultsLock()
{
    // A function-local static, so it is built once even when first used from several threads.
    static QMutex lock;
    return lock;
}

// Exists and does not open as a JSON object (unreadable, truncated, hand-edited into something else).
bool damagedAt(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return false;
    // A file that exists but cannot be opened counts as damaged, so it is kept aside rather than
    // overwritten.
    if (!file.open(QIODevice::ReadOnly))
        return true;
    // Empty text or a top-level JSON array also counts as damaged.
    return !QJsonDocument::fromJson(file.readAll()).isObject();
}

// The years ISO 8601 text holds, in UTC: an offset can carry a stored time over either end, and
// written back in UTC it would no longer read.
QDateTime withinYears1To9999(const QDateTime& time)
{
    static const QDateTime first(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    static const QDateTime last(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC);
    if (!time.isValid())
        return time;
    // Example: a time in year 10000 UTC becomes 9999-12-31T23:59:59.999 UTC, while invalid times
    // pass through unchanged.
    return std::clamp(time.toUTC(), first, last);
}
}  // namespace

Defaults::Defaults(QString domain) : m_domain(std::move(domain)) { }

Defaults Defaults::standard() { return Defaults(QString::fromLatin1(identity::kBundleIdentifier)); }

QString Defaults::filePath() const { return Paths::defaultsFile(m_domain); }

QString Defaults::keptAsidePath() const { return filePath() + QStringLiteral(".invalid"); }

bool Defaults::exists() const { return QFileInfo::exists(filePath()); }

bool Defaults::cannotBeOpened() const { return damagedAt(filePath()); }

bool Defaults::keepAsideIfDamaged()
{
    QMutexLocker locker(&defaultsLock());
    return keepAsideLocked();
}

bool Defaults::keepAsideLocked() const
{
    if (!damagedAt(filePath()))
        return false;
    // Returns true only if the rename succeeded; on POSIX a rename replaces an existing .invalid
    // file.
    return std::rename(QFile::encodeName(filePath()).constData(), QFile::encodeName(keptAsidePath()).constData()) == 0;
}

QJsonObject Defaults::read() const
{
    QFile file(filePath());
    // A missing or unopenable file reads as an empty object, as does text that is not an object.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void Defaults::write(const QJsonObject& object) const
{
    // The values a damaged file still holds are read as none; writing over it would lose them for good.
    if (keepAsideLocked())
        SystemLog::write(QStringLiteral("[harkwell] defaults: %1 could not be read; kept it as %2")
                             .arg(QFileInfo(filePath()).fileName(), QFileInfo(keptAsidePath()).fileName()));
    // Makes sure the preferences folder exists first. The write's result is discarded, so callers
    // learn nothing of a failure.
    QDir().mkpath(Paths::preferencesFolder());
    (void)AtomicFile::write(filePath(), QJsonDocument(object).toJson(QJsonDocument::Indented));
}

bool Defaults::contains(const QString& key) const
{
    QMutexLocker locker(&defaultsLock());
    return read().contains(key);
}

QJsonValue Defaults::value(const QString& key) const
{
    QMutexLocker locker(&defaultsLock());
    return read().value(key);
}

QJsonObject Defaults::all() const
{
    QMutexLocker locker(&defaultsLock());
    return read();
}

bool Defaults::boolValue(const QString& key, bool fallback) const
{
    // value() takes the non-recursive lock itself, so these typed getters must not be called while
    // holding it.
    const QJsonValue stored = value(key);
    return stored.isBool() ? stored.toBool() : fallback;
}

std::optional<double> Defaults::doubleValue(const QString& key) const
{
    const QJsonValue stored = value(key);
    return stored.isDouble() ? std::optional(stored.toDouble()) : std::nullopt;
}

std::optional<QString> Defaults::stringValue(const QString& key) const
{
    const QJsonValue stored = value(key);
    return stored.isString() ? std::optional(stored.toString()) : std::nullopt;
}

std::optional<QDateTime> Defaults::dateValue(const QString& key) const
{
    const QJsonValue stored = value(key);
    if (!stored.isString())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(stored.toString(), Qt::ISODateWithMs);
    // Text that does not parse as an ISO date with milliseconds reads as no value.
    return date.isValid() ? std::optional(withinYears1To9999(date)) : std::nullopt;
}

void Defaults::setValue(const QString& key, const QJsonValue& value)
{
    QMutexLocker locker(&defaultsLock());
    QJsonObject object = read();
    object.insert(key, value);
    // Read, insert and write happen within one lock hold, so two setValue calls in this process on
    // different keys cannot drop each other's change.
    write(object);
}

void Defaults::setDate(const QString& key, const QDateTime& value)
{
    // Clamped before it is formatted, so the stored text always parses back through dateValue.
    setValue(key, withinYears1To9999(value).toString(Qt::ISODateWithMs));
}

void Defaults::remove(const QString& key)
{
    QMutexLocker locker(&defaultsLock());
    QJsonObject object = read();
    // Nothing is written when the key is absent, so a damaged file is left in place here.
    if (!object.contains(key))
        return;
    object.remove(key);
    write(object);
}

void Defaults::removeWithPrefix(const QString& prefix)
{
    QMutexLocker locker(&defaultsLock());
    QJsonObject object = read();
    bool changed = false;
    // Loops over a copy of the key list, so removing keys during the loop does not disturb it.
    for (const QString& key : object.keys()) {
        if (key.startsWith(prefix)) {
            object.remove(key);
            changed = true;
        }
    }
    if (changed)
        write(object);
}

void Defaults::removeDomain()
{
    QMutexLocker locker(&defaultsLock());
    // Deletes only the file itself; a kept-aside .invalid copy stays.
    QFile::remove(filePath());
}

}  // namespace harkwell
