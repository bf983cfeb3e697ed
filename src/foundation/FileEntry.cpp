/*
 * Keeps a listed file's names and labels in small shared parts. Entries listed under one folder
 * point to one shared Names through Place, so each entry stores little more than its own name in
 * m_text, and the relative and full paths are built when asked for. Labels are allocated only when
 * a value is present. Every setter copies a shared part before changing it, so no other entry sees
 * the change. The JSON round trip goes through the accessors, and fromJson lets neighbouring
 * entries of an array share their folder's parts again.
 */
#include "foundation/FileEntry.h"

#include "foundation/DateForms.h"
#include "foundation/JsonFields.h"

#include <QDir>

namespace harkwell {

namespace {

// One table serves both directions of the raw-value mapping; a Source missing from it is written
// as an empty string and can never be read back.
constexpr std::pair<FileEntry::Source, const char*> kSources[] = {
    {FileEntry::Source::Vault, "vault"},
    {FileEntry::Source::Workspace, "workspace"},
    {FileEntry::Source::Outbox, "outbox"},
    {FileEntry::Source::Inbox, "inbox"},
    {FileEntry::Source::Handoff, "handoff"},
};

// An absent key gives no date; a present one is turned from reference seconds into a time clamped
// to the supported range.
std::optional<QDateTime> optionalDate(JsonFields& fields, const QString& key)
{
    const auto seconds = fields.optionalNumber(key);
    return seconds ? std::optional(DateForms::fromReferenceSeconds(*seconds)) : std::nullopt;
}

// The text of `text` from `from` on, sharing its memory: a file's name is the end of its path.
QString tailOf(const QString& text, qsizetype from)
{
    // The tail points into the same buffer as `text`. When that string has no allocated data there
    // is nothing to share, so a plain slice is made instead.
    QString::DataPointer tail = text.data_ptr();
    if (!tail.d_ptr())
        return text.sliced(from);
    tail.ptr += from;
    tail.size -= from;
    return QString(std::move(tail));
}

// For "a/b.txt" lastIndexOf gives 1, so the tail starts at 2 and reads "b.txt". With no slash, -1
// + 1 = 0 gives the whole text.
QString lastPart(const QString& path) { return tailOf(path, path.lastIndexOf(QLatin1Char('/')) + 1); }

}  // namespace

FileEntry::Place::Place(const FileLocation& folder, QString parentFolder, QString folderPath) : m_names(new Names)
{
    // Only the folder is kept, with an empty relative part; fullPath appends each entry's relative
    // path to it.
    m_names->location = folder.withRelative(QString());
    m_names->below = true;
    m_names->parentFolder = std::move(parentFolder);
    m_names->split = true;
    m_names->folderPath = std::move(folderPath);
}

FileEntry::Labels::Labels(
    SharedOptional<QDateTime> filenameDate, SharedOptional<QString> domain, SharedOptional<QString> fileType)
{
    // When every value is empty no storage is made, so unlabelled entries stay small.
    if (!filenameDate && !domain && !fileType)
        return;
    m_values = new LabelValues;
    m_values->filenameDate = std::move(filenameDate);
    m_values->domain = std::move(domain);
    m_values->fileType = std::move(fileType);
}

const SharedOptional<QDateTime>& FileEntry::filenameDate() const
{
    // A shared empty value lets the accessor hand out a reference even when the entry has no
    // labels.
    static const SharedOptional<QDateTime> none;
    return m_labels ? m_labels->filenameDate : none;
}

const SharedOptional<QString>& FileEntry::domain() const
{
    static const SharedOptional<QString> none;
    return m_labels ? m_labels->domain : none;
}

const SharedOptional<QString>& FileEntry::fileType() const
{
    static const SharedOptional<QString> none;
    return m_labels ? m_labels->fileType : none;
}

FileEntry::LabelValues& FileEntry::ownLabels()
{
    // The labels are allocated or copied before any change, so entries that share them keep their
    // own values.
    if (!m_labels)
        m_labels = new LabelValues;
    else
        m_labels.detach();
    return *m_labels;
}

void FileEntry::setFilenameDate(SharedOptional<QDateTime> filenameDate)
{
    // Clearing a label on an entry without labels would only allocate empty storage, so that case
    // is skipped.
    if (m_labels || filenameDate)
        ownLabels().filenameDate = std::move(filenameDate);
}

void FileEntry::setDomain(SharedOptional<QString> domain)
{
    if (m_labels || domain)
        ownLabels().domain = std::move(domain);
}

void FileEntry::setFileType(SharedOptional<QString> fileType)
{
    if (m_labels || fileType)
        ownLabels().fileType = std::move(fileType);
}

void FileEntry::setLabels(const Labels& labels) { m_labels = labels.m_values; }

QString FileEntry::relativePath() const
{
    // With no split names, m_text already holds the whole relative path, and an empty folder path
    // needs no separator.
    if (!m_names || !m_names->split || m_names->folderPath.isEmpty())
        return m_text;
    return m_names->folderPath + QLatin1Char('/') + m_text;
}

QString FileEntry::filename() const
{
    // A name stored apart overrides the last part of the relative path.
    if (m_names && m_names->filename)
        return *m_names->filename;
    return lastPart(m_text);
}

QString FileEntry::parentFolder() const { return m_names ? m_names->parentFolder : QString(); }

FileLocation FileEntry::fullPath() const
{
    if (!m_names)
        return {};
    // With `below` set, location holds only the folder and the path is rebuilt; otherwise it holds
    // the full location as given.
    return m_names->below ? m_names->location.withRelative(relativePath()) : m_names->location;
}

FileEntry::Names& FileEntry::ownNames()
{
    if (!m_names)
        m_names = new Names;
    else
        m_names.detach();
    return *m_names;
}

void FileEntry::setRelativePath(QString relativePath)
{
    // The name and full path are read before m_text changes, because both are derived from it.
    const QString name = filename();
    const FileLocation location = fullPath();
    m_text = std::move(relativePath);
    // From here on m_text carries the whole path, so the shared folder path is dropped from this
    // entry's own copy.
    if (m_names && m_names->split) {
        Names& names = ownNames();
        names.split = false;
        names.folderPath = QString();
    }
    // Setting the old name and location again keeps them as they were; each is stored apart only
    // if it no longer follows from the new path.
    setFilename(name);
    setFullPath(location);
}

void FileEntry::setFilename(QString filename)
{
    // A name equal to the path's last part is stored as no override. If there is no override to
    // clear either, nothing is allocated.
    const bool last = filename == lastPart(m_text);
    if (last && !(m_names && m_names->filename))
        return;
    ownNames().filename = last ? std::nullopt : std::optional(std::move(filename));
}

void FileEntry::setParentFolder(QString parentFolder)
{
    if (parentFolder == this->parentFolder())
        return;
    ownNames().parentFolder = std::move(parentFolder);
}

void FileEntry::setFullPath(const FileLocation& fullPath)
{
    // An unchanged location returns early, so shared names are neither copied nor allocated.
    if (m_names && fullPath.base() == m_names->location.base() && fullPath.otherUrl() == m_names->location.otherUrl()
        && (m_names->below ? fullPath.relative() == relativePath() : fullPath.relative() == m_names->location.relative()))
        return;
    if (!m_names && fullPath.isEmpty())
        return;
    Names& names = ownNames();
    // Only a plain location whose relative part equals this entry's relative path is stored as its
    // folder; any other is kept as given.
    names.below = fullPath.otherUrl().isEmpty() && fullPath.relative() == relativePath();
    names.location = names.below ? fullPath.withRelative(QString()) : fullPath;
}

void FileEntry::setListed(QString name, const Place& place)
{
    m_text = std::move(name);
    // Listing points the entry at the place's shared names rather than copying them.
    m_names = place.m_names;
}

bool FileEntry::isListedBelow(const QString& folder) const
{
    const FileLocation* const below = listedFolder();
    return below && below->base() == folder;
}

const FileLocation* FileEntry::listedFolder() const
{
    // An entry counts as listed in a folder only when its location was split off below a plain
    // folder.
    return m_names && m_names->below && m_names->location.otherUrl().isEmpty() ? &m_names->location : nullptr;
}

void FileEntry::relativePathInto(QString& path) const
{
    // The caller's string is reused, so a loop over many entries can avoid building a new string
    // for each.
    path.resize(0);
    if (m_names && m_names->split && !m_names->folderPath.isEmpty())
        path.append(m_names->folderPath).append(QLatin1Char('/'));
    path.append(m_text);
}

void FileEntry::sharePlace(const FileEntry& other)
{
    // Entries without names, or already sharing the same names, have nothing to gain.
    if (!m_names || !other.m_names || m_names == other.m_names)
        return;
    const Names& mine = *m_names;
    const Names& theirs = *other.m_names;
    const bool sameFolder
        = mine.location.base() == theirs.location.base() && mine.location.otherUrl() == theirs.location.otherUrl();
    // Equal names in full are shared as one. When only the folder matches, the folder text alone
    // is shared.
    if (sameFolder && mine.below == theirs.below && mine.location.relative() == theirs.location.relative()
        && mine.parentFolder == theirs.parentFolder && mine.filename == theirs.filename && mine.split == theirs.split
        && mine.folderPath == theirs.folderPath)
        m_names = other.m_names;
    else if (sameFolder)
        // Another folder of the same listing: its folder's text at least is the same.
        ownNames().location.shareBase(theirs.location);
}

bool operator==(const FileEntry& a, const FileEntry& b)
{
    // Fields are compared through the accessors, so entries that store the same values in
    // different shared parts still compare equal.
    return a.id == b.id && a.filename() == b.filename() && a.relativePath() == b.relativePath()
           && a.parentFolder() == b.parentFolder() && a.creationDate == b.creationDate && a.modificationDate == b.modificationDate
           && a.size == b.size && a.fullPath() == b.fullPath() && a.source == b.source && a.filenameDate() == b.filenameDate()
           && a.domain() == b.domain() && a.fileType() == b.fileType();
}

bool FileEntry::isListedFileUrl(const QUrl& url)
{
    // Accepted are only file URLs with no host, query or fragment, whose absolute path is already
    // clean: "/a/../b" cleans to "/b" and is refused.
    if (!url.isLocalFile() || !url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString path = url.path(QUrl::FullyDecoded);
    return path.startsWith(QLatin1Char('/')) && QDir::cleanPath(path) == path;
}

QString toRawValue(FileEntry::Source source)
{
    for (const auto& [candidate, raw] : kSources)
        if (candidate == source)
            return QString::fromLatin1(raw);
    return {};
}

std::optional<FileEntry::Source> fileSourceFromRaw(const QString& raw)
{
    for (const auto& [candidate, text] : kSources)
        if (raw == QLatin1String(text))
            return candidate;
    return std::nullopt;
}

QJsonObject FileEntry::toJson() const
{
    // Dates are written as reference seconds, and the id in upper case without braces.
    QJsonObject object{
        {QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("filename"), filename()},
        {QStringLiteral("relativePath"), relativePath()},
        {QStringLiteral("parentFolder"), parentFolder()},
        {QStringLiteral("creationDate"), DateForms::referenceSeconds(creationDate)},
        {QStringLiteral("modificationDate"), DateForms::referenceSeconds(modificationDate)},
        {QStringLiteral("size"), size},
        {QStringLiteral("fullPath"), fullPath().toString(QUrl::FullyEncoded)},
        {QStringLiteral("source"), toRawValue(source)},
    };
    // Labels are written only when present, so an absent label stays absent after a round trip.
    if (filenameDate())
        object.insert(QStringLiteral("filenameDate"), DateForms::referenceSeconds(*filenameDate()));
    if (domain())
        object.insert(QStringLiteral("domain"), *domain());
    if (fileType())
        object.insert(QStringLiteral("fileType"), *fileType());
    return object;
}

std::expected<FileEntry, DecodeError> FileEntry::fromJson(const QJsonObject& object)
{
    JsonFields fields(object);
    FileEntry entry;
    const QString id = fields.string(QStringLiteral("id"));
    const QString filename = fields.string(QStringLiteral("filename"));
    // The relative path goes in before the name, so setFilename can tell whether the name differs
    // from its last part.
    entry.m_text = fields.string(QStringLiteral("relativePath"));
    entry.setFilename(filename);
    entry.setParentFolder(fields.string(QStringLiteral("parentFolder")));
    entry.creationDate = DateForms::fromReferenceSeconds(fields.number(QStringLiteral("creationDate")));
    entry.modificationDate = DateForms::fromReferenceSeconds(fields.number(QStringLiteral("modificationDate")));
    entry.size = fields.integer64(QStringLiteral("size"));
    const QString fullPath = fields.string(QStringLiteral("fullPath"));
    const QString source = fields.string(QStringLiteral("source"));
    entry.setFilenameDate(optionalDate(fields, QStringLiteral("filenameDate")));
    entry.setDomain(fields.optionalString(QStringLiteral("domain")));
    entry.setFileType(fields.optionalString(QStringLiteral("fileType")));
    // The id, URL and source checks run only when every field could be read, so the first reading
    // error is the one reported.
    if (fields.ok()) {
        entry.id = QUuid::fromString(id);
        // A null id after parsing is allowed only for the all-zero UUID text, which parses to null
        // as well.
        if (entry.id.isNull() && id != QLatin1String("00000000-0000-0000-0000-000000000000"))
            fields.fail(QStringLiteral("id"), QStringLiteral("not a UUID"));
        const QUrl url(fullPath, QUrl::StrictMode);
        if (fullPath.isEmpty() || !url.isValid())
            fields.fail(QStringLiteral("fullPath"), QStringLiteral("not a URL"));
        else if (!isListedFileUrl(url))
            fields.fail(QStringLiteral("fullPath"), QStringLiteral("not a local file's plain path"));
        entry.setFullPath(FileLocation::below(url, entry.m_text));
        if (const auto parsed = fileSourceFromRaw(source))
            entry.source = *parsed;
        else
            fields.fail(QStringLiteral("source"), QStringLiteral("unknown value \"%1\"").arg(source));
    }
    if (!fields.ok())
        return std::unexpected(*fields.error());
    return entry;
}

QJsonArray FileEntry::toJson(const QList<FileEntry>& entries)
{
    QJsonArray array;
    for (const FileEntry& entry : entries)
        array.append(entry.toJson());
    return array;
}

std::expected<QList<FileEntry>, DecodeError> FileEntry::fromJson(const QJsonArray& array)
{
    QList<FileEntry> entries;
    entries.reserve(array.size());
    for (qsizetype index = 0; index < array.size(); ++index) {
        // The index leads the error text, and a field error reads as "[2].field…".
        if (!array.at(index).isObject())
            return std::unexpected(DecodeError{QStringLiteral("[%1]: expected an object").arg(index)});
        auto entry = fromJson(array.at(index).toObject());
        if (!entry)
            return std::unexpected(DecodeError{QStringLiteral("[%1].%2").arg(index).arg(entry.error().text)});
        // One listing's files share the text of the folder they were listed under.
        if (!entries.isEmpty())
            entry->sharePlace(entries.constLast());
        entries.append(std::move(*entry));
    }
    return entries;
}

}  // namespace harkwell
