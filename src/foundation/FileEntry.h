#pragma once
// One listed file of the vault or a further folder: what the menu's day lists, its inbox, outbox
// and handoff sections and the search results show, and what the scan cache keeps.

#include "foundation/DecodeError.h"
#include "foundation/FileLocation.h"
#include "foundation/SharedOptional.h"

#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSharedData>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <expected>
#include <optional>

namespace harkwell {

struct FileEntry {
    enum class Source : quint8 { Vault, Workspace, Outbox, Inbox, Handoff };

    // Where a file of a listing was listed: the folder it was listed under, the path of its own
    // folder below that and that folder's name, shared by every file of one folder. A million
    // entries then hold one pointer and their own name each, rather than a location, a whole
    // path and three more texts each.
    class Place;
    // A file's labels, which a listing hands many files alike: one shared handle for all three.
    class Labels;

    QUuid id;
    QDateTime creationDate;
    QDateTime modificationDate;
    qint64 size = 0;
    Source source = Source::Vault;

    // Set on few files and alike on many, so held out of line and shared.
    const SharedOptional<QDateTime>& filenameDate() const;
    const SharedOptional<QString>& domain() const;
    const SharedOptional<QString>& fileType() const;
    void setFilenameDate(SharedOptional<QDateTime> filenameDate);
    void setDomain(SharedOptional<QString> domain);
    void setFileType(SharedOptional<QString> fileType);
    void setLabels(const Labels& labels);

    // Relative to the folder it was listed under.
    QString relativePath() const;
    // The last part of relativePath unless set otherwise; shares its text.
    QString filename() const;
    // Last folder of relativePath; empty at the top level.
    QString parentFolder() const;
    // The file, read as a file URL.
    FileLocation fullPath() const;

    // Each changes only its own field: setting the path keeps the name and the location as they
    // were read before it.
    void setRelativePath(QString relativePath);
    void setFilename(QString filename);
    void setParentFolder(QString parentFolder);
    void setFullPath(const FileLocation& fullPath);
    // What a listing gives each file: `name` (no "/" in it) in the place's folder. The filename
    // is that name, the location the place's folder with the path below it.
    void setListed(QString name, const Place& place);

    // Dates as seconds since 2001-01-01 UTC, the id in upper-case canonical form, the path as
    // the URL's percent-encoded text; unset optional keys are left out.
    QJsonObject toJson() const;
    static std::expected<FileEntry, DecodeError> fromJson(const QJsonObject& object);
    static QJsonArray toJson(const QList<FileEntry>& entries);
    // Fails whole when any entry fails.
    static std::expected<QList<FileEntry>, DecodeError> fromJson(const QJsonArray& array);
    // What the listings write: a local file's URL with a plain absolute path. Anything else would
    // have the menu open, reveal or trash a file that no listing found, one a ".." takes out of
    // its folder.
    static bool isListedFileUrl(const QUrl& url);

    // Whether the location is `folder`'s local path with relativePath below it.
    bool isListedBelow(const QString& folder) const;
    // The folder the location is relativePath below (as a listing's files' is), else none.
    const FileLocation* listedFolder() const;
    // relativePath, put together in `path`'s memory: a million written one after another need
    // no text each.
    void relativePathInto(QString& path) const;

    // Shares the place of `other` when it holds the very same: one listing's files read back one
    // by one.
    void sharePlace(const FileEntry& other);

    friend bool operator==(const FileEntry& a, const FileEntry& b);
    // Ordered by creation date alone: two entries of one instant are neither less nor greater.
    friend bool operator<(const FileEntry& a, const FileEntry& b) { return a.creationDate < b.creationDate; }
    friend bool operator>(const FileEntry& a, const FileEntry& b) { return b < a; }
    friend bool operator<=(const FileEntry& a, const FileEntry& b) { return !(b < a); }
    friend bool operator>=(const FileEntry& a, const FileEntry& b) { return !(a < b); }

private:
    // What the names are beyond the path, shared by the files of one folder of a listing.
    struct Names : QSharedData {
        FileLocation location;  // with `below`, the folder the path is below (no relative part of its own)
        bool below = false;
        QString parentFolder;
        std::optional<QString> filename;  // when it is not the path's last part
        // With `split`, the entry's text is the path's last part and this the rest, without its
        // last "/" (empty at the top level); else the text is the whole path.
        bool split = false;
        QString folderPath;
    };

    struct LabelValues : QSharedData {
        SharedOptional<QDateTime> filenameDate;
        SharedOptional<QString> domain;
        SharedOptional<QString> fileType;
    };

    // A copy of the names to change, shared no more.
    Names& ownNames();
    LabelValues& ownLabels();

    QString m_text;                                      // the path, or its last part (see Names::split)
    QExplicitlySharedDataPointer<Names> m_names;         // null: no folder, no location, the name the path's last part
    QExplicitlySharedDataPointer<LabelValues> m_labels;  // null: none set
};

class FileEntry::Place {
public:
    Place() = default;
    // Files at `folderPath` (no "/" at either end; empty: at the top) below `folder` (its path,
    // no other URL), whose folder's name is `parentFolder`.
    Place(const FileLocation& folder, QString parentFolder, QString folderPath);

private:
    friend struct FileEntry;
    QExplicitlySharedDataPointer<Names> m_names;
};

class FileEntry::Labels {
public:
    Labels() = default;
    Labels(SharedOptional<QDateTime> filenameDate, SharedOptional<QString> domain, SharedOptional<QString> fileType);

private:
    friend struct FileEntry;
    QExplicitlySharedDataPointer<LabelValues> m_values;  // null: none set
};

QString toRawValue(FileEntry::Source source);
std::optional<FileEntry::Source> fileSourceFromRaw(const QString& raw);

}  // namespace harkwell
