#include "capture/CaptureAccess.h"

#include "foundation/HarkwellLog.h"
#include "foundation/WatchedFolder.h"

#include <QFileInfo>

namespace harkwell {

namespace {

QString files(int count) { return QString::number(count) + (count == 1 ? QStringLiteral(" file") : QStringLiteral(" files")); }

}  // namespace

QString CaptureAccess::State::summary(const QString& folderName) const
{
    switch (m_kind) {
    case Kind::Ok:
        return folderName + QStringLiteral(": ") + files(m_fileCount) + QStringLiteral(" visible");
    case Kind::Empty:
        return folderName + QStringLiteral(": readable but no audio files");
    case Kind::Denied:
        return folderName + QStringLiteral(" cannot be read: permission denied");
    case Kind::Missing:
        return folderName + QStringLiteral(" folder not found");
    case Kind::NotConfigured:
        return QStringLiteral("Capture is off");
    case Kind::Unreadable:
        return folderName + QStringLiteral(" cannot be read: ") + m_reason;
    }
    return {};
}

bool CaptureAccess::State::isProblem() const
{
    return m_kind == Kind::Empty || m_kind == Kind::Denied || m_kind == Kind::Missing || m_kind == Kind::Unreadable;
}

QString CaptureAccess::State::explanation() const
{
    switch (m_kind) {
    case Kind::Ok:
        return QStringLiteral("harkwell can read the folder (") + files(m_fileCount) + QStringLiteral(").");
    case Kind::Empty:
        // The reason given on a Mac (recordings kept in the cloud) has no counterpart for a folder here.
        return QStringLiteral(
            "harkwell can read the folder, but it contains no audio files yet. Recordings saved there are sent as they "
            "appear.");
    // No privacy pane grants folders here: the folder's own permissions decide, and they apply at once.
    case Kind::Denied:
        return QStringLiteral(
            "The folder's permissions do not let harkwell read it. Give your user read access to it; harkwell tries "
            "again at every poll.");
    case Kind::Missing:
        return QStringLiteral(
            "The folder does not exist on this computer. harkwell will pick it up automatically once the folder appears.");
    case Kind::NotConfigured:
        return QStringLiteral("Capture is switched off in Settings.");
    case Kind::Unreadable:
        return QStringLiteral("harkwell could not list the folder: ") + m_reason
               + QStringLiteral(". A disk error or a network folder that went away is the usual cause. harkwell tries "
                                "again at every poll.");
    }
    return {};
}

CaptureAccess::State CaptureAccess::check(
    const QString& folderPath, const QSet<QString>& extensions, bool enabled, FileSystem& files, QList<FolderEntry>* listed)
{
    if (!enabled)
        return State::notConfigured();
    // A folder whose disk gave no answer, or whose asker could not start, is not a missing folder:
    // "not found" would tell the user to look for it, and the reason would be lost.
    const auto looked = files.lookUp(folderPath, true);
    if (!looked)
        return State::unreadable(looked.error().reason);
    const std::optional<FileStat>& info = *looked;
    if (!info || !info->isDirectory)
        return State::missing();

    // Names are enough to count audio files by; the poll looks up those it takes up.
    const auto listing = files.listNames(folderPath, {});
    if (!listing) {
        if (listing.error().isPermissionDenied())
            return State::denied();
        if (!listing.error().unanswered)
            HarkwellLog::log(
                QStringLiteral("[harkwell] capture: unexpected error probing %1: %2").arg(folderPath, listing.error().text));
        return State::unreadable(listing.error().text);
    }
    int count = 0;
    for (const FolderEntry& entry : *listing) {
        if (extensions.contains(QFileInfo(entry.name).suffix().toLower()))
            ++count;
    }
    if (listed)
        *listed = *listing;
    return count == 0 ? State::empty() : State::ok(count);
}

QString CaptureAccess::voiceMemosUrl() { return WatchedFolder::voiceMemosPath(); }

const QSet<QString>& CaptureAccess::audioExtensions() { return WatchedFolder::audioExtensions(); }

}  // namespace harkwell
