/*
 * Points HOME and the XDG config, data, state, cache and runtime variables of this process at a
 * temporary folder, saving the old values to restore at the end, and offers helpers that make
 * folders and files under it by paths relative to that home.
 */
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace harkwell::test {

namespace {

constexpr std::pair<const char*, const char*> kFolders[] = {
    {"XDG_CONFIG_HOME", "/xdg/config"},
    {"XDG_DATA_HOME", "/xdg/data"},
    {"XDG_STATE_HOME", "/xdg/state"},
    {"XDG_CACHE_HOME", "/xdg/cache"},
    {"XDG_RUNTIME_DIR", "/.runtime"},
};

}  // namespace

TempHome::TempHome()
{
    makeFolders();
    m_saved.append({"HOME", qgetenv("HOME")});
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    for (const auto& [variable, folder] : kFolders) {
        m_saved.append({variable, qgetenv(variable)});
        qputenv(variable, QFile::encodeName(m_dir.path() + QLatin1String(folder)));
    }
}

void TempHome::makeFolders() const
{
    for (const auto& [variable, folder] : kFolders) {
        const QString path = m_dir.path() + QLatin1String(folder);
        QDir().mkpath(path);
        // As the desktop makes them: the runtime folder has to be private, or Qt complains.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

void TempHome::clear() const
{
    QDir home(m_dir.path());
    for (const QString& name : home.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = home.filePath(name);
        // A symbolic link to a folder is removed as a link, never followed, so clearing stays
        // inside the home.
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
    makeFolders();
}

TempHome::~TempHome()
{
    for (const auto& [variable, value] : m_saved) {
        // A variable saved as empty, whether set or not, ends up unset.
        if (value.isEmpty())
            qunsetenv(variable);
        else
            qputenv(variable, value);
    }
}

QString TempHome::absolute(const QString& path) const
{
    // Absolute paths are used as given; others are taken under the home.
    return QDir::isAbsolutePath(path) ? path : m_dir.path() + QLatin1Char('/') + path;
}

QString TempHome::make(const QString& folder) const
{
    const QString full = absolute(folder);
    QDir().mkpath(full);
    return full;
}

QString TempHome::writeFile(const QString& file, const QByteArray& content) const
{
    const QString full = absolute(file);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile out(full);
    if (out.open(QIODevice::WriteOnly))
        out.write(content);
    // The path is returned even when the file could not be opened.
    return full;
}

}  // namespace harkwell::test
