#pragma once
// Where a listed file lives, kept as the folder it was listed under and its path below that
// folder. The folder is held once for every file of one listing and the path shares the entry's
// own relative path, so a vault of a hundred thousand files does not hold a hundred thousand URLs.
// Reads like the file URL it stands for and converts to one wherever a URL is wanted.

#include <QExplicitlySharedDataPointer>
#include <QSharedData>
#include <QString>
#include <QUrl>

namespace harkwell {

class FileLocation {
public:
    FileLocation() = default;
    // `relative` empty: `base` is the whole path.
    FileLocation(QString base, QString relative);
    // A local file's URL; any other URL keeps its text as it stands.
    FileLocation(const QUrl& url);  // NOLINT(google-explicit-constructor): stands in for a URL

    // The URL's file, taken apart as a folder and `relative` when its path ends in that.
    static FileLocation below(const QUrl& url, const QString& relative);
    // Shares the folder with `other` when both have the same one.
    void shareBase(const FileLocation& other);
    // `relative` below this location's folder, which it shares: what a listing builds each of its
    // files' locations from. This location must be a local folder's (no other URL).
    FileLocation withRelative(QString relative) const;

    QString toLocalFile() const;
    QString path() const { return toLocalFile(); }
    QUrl url() const;
    operator QUrl() const { return url(); }  // NOLINT(google-explicit-constructor)
    QString toString(QUrl::FormattingOptions options = QUrl::PrettyDecoded) const { return url().toString(options); }
    bool isEmpty() const { return base().isEmpty() && m_relative.isEmpty() && otherUrl().isEmpty(); }
    bool isValid() const { return !isEmpty() && (otherUrl().isEmpty() || otherUrl().isValid()); }

    // The parts as kept, for a stored form that keeps them apart too.
    const QString& base() const;
    const QString& relative() const { return m_relative; }
    const QUrl& otherUrl() const;

    friend bool operator==(const FileLocation& a, const FileLocation& b);
    friend bool operator==(const FileLocation& a, const QUrl& b) { return a.url() == b; }
    friend bool operator==(const QUrl& a, const FileLocation& b) { return a == b.url(); }

private:
    // Never changed once made: locations that share it share it for good.
    struct Folder : QSharedData {
        QString base;
        QUrl other;  // a URL that is no local file's
    };

    void setFolder(QString base, QUrl other);

    // Held by pointer, a third of the size of the texts themselves: every listed file has one.
    QExplicitlySharedDataPointer<Folder> m_folder;  // null: no folder and no other URL
    QString m_relative;
};

}  // namespace harkwell
