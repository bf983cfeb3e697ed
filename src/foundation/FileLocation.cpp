/*
 * Builds and reads locations held as a shared folder part plus a relative path. A local URL with
 * no query, fragment or host, whose path decodes as UTF-8, becomes a plain base path; any other
 * URL is kept whole as the other URL. below() splits a local path into a folder and the relative
 * part it ends in, withRelative() reuses one folder for a new path, and shareBase() points equal
 * folders at one Folder. toLocalFile(), url() and equality go by the other URL whenever one is
 * set.
 */
#include "foundation/FileLocation.h"

#include <QStringDecoder>

namespace harkwell {

namespace {

// A name that is not UTF-8 lives in the URL as its percent-encoded bytes; taken apart as text it
// would lose them, so such a URL is kept whole.
bool pathIsText(const QUrl& url)
{
    // Stateless, so hasError() reflects this path alone: a path holding %FF fails to decode and
    // the URL is kept whole.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
    return !decoder.hasError();
}

// Static empties let base() and otherUrl() hand out references even when no Folder is held.
const QString& noText()
{
    static const QString none;
    return none;
}

const QUrl& noUrl()
{
    static const QUrl none;
    return none;
}

}  // namespace

FileLocation::FileLocation(QString base, QString relative) : m_relative(std::move(relative))
{
    setFolder(std::move(base), QUrl());
}

FileLocation::FileLocation(const QUrl& url)
{
    if (url.isLocalFile() && !url.hasQuery() && !url.hasFragment() && url.host().isEmpty() && pathIsText(url))
        setFolder(url.toLocalFile(), QUrl());
    else
        setFolder(QString(), url);
}

void FileLocation::setFolder(QString base, QUrl other)
{
    // Nothing to keep: the pointer stays null rather than holding an empty Folder.
    if (base.isEmpty() && other.isEmpty()) {
        m_folder.reset();
        return;
    }
    m_folder = new Folder;
    m_folder->base = std::move(base);
    m_folder->other = std::move(other);
}

FileLocation FileLocation::below(const QUrl& url, const QString& relative)
{
    FileLocation location(url);
    const QString& base = location.base();
    // For "/v/notes/a.md" below "notes/a.md": base size 13 exceeds 10 + 1, the base ends in it and
    // index 2 is '/', so the folder is "/v". The size check keeps the folder from being empty.
    if (location.otherUrl().isEmpty() && location.m_relative.isEmpty() && !relative.isEmpty() && base.size() > relative.size() + 1
        && base.endsWith(relative) && base.at(base.size() - relative.size() - 1) == QLatin1Char('/')) {
        location.setFolder(base.chopped(relative.size() + 1), QUrl());
        location.m_relative = relative;
    }
    return location;
}

void FileLocation::shareBase(const FileLocation& other)
{
    // The Folder never changes once made, so pointing at the other's keeps this location's value.
    if (m_folder != other.m_folder && base() == other.base() && otherUrl() == other.otherUrl())
        m_folder = other.m_folder;
}

FileLocation FileLocation::withRelative(QString relative) const
{
    FileLocation location;
    // Only the pointer is copied, so each file of a listing adds no folder text.
    location.m_folder = m_folder;
    location.m_relative = std::move(relative);
    return location;
}

const QString& FileLocation::base() const { return m_folder ? m_folder->base : noText(); }

const QUrl& FileLocation::otherUrl() const { return m_folder ? m_folder->other : noUrl(); }

QString FileLocation::toLocalFile() const
{
    if (!otherUrl().isEmpty())
        return otherUrl().toLocalFile();
    if (m_relative.isEmpty())
        return base();
    return base() + QLatin1Char('/') + m_relative;
}

QUrl FileLocation::url() const
{
    if (!otherUrl().isEmpty())
        return otherUrl();
    if (isEmpty())
        return QUrl();
    return QUrl::fromLocalFile(toLocalFile());
}

bool operator==(const FileLocation& a, const FileLocation& b)
{
    // Equal parts settle it at once; otherwise "/v" with "a/b" still equals "/v/a" with "b"
    // through the joined path.
    if (a.base() == b.base() && a.m_relative == b.m_relative && a.otherUrl() == b.otherUrl())
        return true;
    if (!a.otherUrl().isEmpty() || !b.otherUrl().isEmpty())
        return a.url() == b.url();
    return a.toLocalFile() == b.toLocalFile();
}

}  // namespace harkwell
