/*
 * Finds vault candidates from two sources at once. A std::async task reads each registry file and
 * probes its listed folders, while the calling thread runs the disk search and probes each find's
 * parent. Results merge by id, with the registry's kept, and are then sorted by id and ranked.
 * createNewVault and ensureOutbox make a vault's folder and its "_outbox" without replacing
 * anything at those paths.
 */
#include "onboarding/VaultDetector.h"

#include "onboarding/VaultProbe.h"
#include "onboarding/VaultSearch.h"
#include "platform/files/AtomicFile.h"
#include "platform/paths/Paths.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>

namespace harkwell {

namespace {

// A dangling symbolic link counts as something, so createNewVault refuses it and ensureOutbox
// leaves it alone.
bool somethingAt(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

// Trailing slashes go before the last part is taken, e.g. "/a/vault//" gives "vault"; "/" or "///"
// gives "/".
QString lastComponent(const QString& path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    return trimmed.section(QLatin1Char('/'), -1);
}

// E.g. "/a/b/.obsidian" gives "/a/b", "/x" gives "/", and a path without a slash gives an empty
// string.
QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

VaultCandidate candidateAt(const QString& path, const VaultProbe::Folder& folder, VaultCandidate::Source source)
{
    VaultCandidate candidate;
    candidate.id = folder.id;
    candidate.path = path;
    candidate.name = lastComponent(path);
    candidate.source = source;
    candidate.hasNookwiseMarkers = folder.hasNookwiseMarkers;
    candidate.hasOutbox = folder.hasOutbox;
    return candidate;
}

// Milliseconds since 1970 as a date; nothing for a value no date can hold.
std::optional<QDateTime> dateFromMilliseconds(double milliseconds)
{
    constexpr double kLimit = 8.64e15;  // ±100 million days, the ECMAScript range
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > kLimit)
        return std::nullopt;
    // The limit also keeps llround inside qint64; halves round away from zero, e.g. 1.5 ms becomes
    // 2.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(milliseconds)), Qt::UTC);
}

// create_directories makes missing parents. The isDir check turns any outcome without a folder
// there into an error, with "Not a directory" when the system gave no reason.
std::expected<void, VaultError> makeFolder(const QString& path)
{
    std::error_code code;
    // encodeName gives the path in the file system's encoding before it reaches std::filesystem.
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), code);
    if (code || !QFileInfo(path).isDir()) {
        const QString reason = code ? QString::fromStdString(code.message()) : QStringLiteral("Not a directory");
        return std::unexpected(VaultError{
            VaultError::Kind::FileSystem, QStringLiteral("The folder “%1” could not be created: %2.").arg(path, reason)});
    }
    return {};
}

}  // namespace

// The roots are the home folder and an iCloud Drive documents folder; fromFilesystemScan drops
// roots that do not exist.
VaultDetector::Sources VaultDetector::Sources::standard(ProcessRunner& runner)
{
    Sources sources;
    sources.runner = &runner;
    sources.registryFiles = Paths::obsidianRegistryFiles();
    sources.searchRoots
        = {Paths::home(), Paths::home() + QStringLiteral("/Library/Mobile Documents/iCloud~md~obsidian/Documents")};
    sources.searchTimeLimitMs = VaultSearch::kTimeLimitMs;
    return sources;
}

QList<VaultCandidate> VaultDetector::detectAll(const Sources& sources)
{
    // The registries' folders are asked while the search runs, under the same deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sources.searchTimeLimitMs);
    // `sources` is captured by reference; the get() below waits for the task before this function
    // returns.
    std::future<QList<VaultCandidate>> registered = std::async(std::launch::async, [&sources, deadline] {
        QList<VaultCandidate> all;
        for (const QString& registry : sources.registryFiles)
            all += fromObsidianRegistry(registry, deadline, *sources.runner);
        return all;
    });
    const QList<VaultCandidate> scanned = fromFilesystemScan(sources);

    QHash<QString, VaultCandidate> byId;
    // Registry candidates go in first; QHash::insert replaces, so for an id listed twice the later
    // registry entry stays.
    for (const VaultCandidate& candidate : registered.get())
        byId.insert(candidate.id, candidate);
    // A folder found by both keeps its registry entry and its last-opened date.
    for (const VaultCandidate& candidate : scanned)
        if (!byId.contains(candidate.id))
            byId.insert(candidate.id, candidate);

    QList<VaultCandidate> ranked = byId.values();
    // The hash's order is arbitrary; start each run from the same one so ties come out alike.
    std::sort(ranked.begin(), ranked.end(), [](const VaultCandidate& a, const VaultCandidate& b) { return a.id < b.id; });
    // rank's stable sort leaves ties in the id order just made.
    rank(ranked);
    return ranked;
}

QList<VaultCandidate> VaultDetector::fromObsidianRegistry(const QString& registryFile, ProcessRunner& runner)
{
    return fromObsidianRegistry(
        registryFile, std::chrono::steady_clock::now() + std::chrono::milliseconds(VaultSearch::kTimeLimitMs), runner);
}

QList<VaultCandidate> VaultDetector::fromObsidianRegistry(
    const QString& registryFile, std::chrono::steady_clock::time_point deadline, ProcessRunner& runner)
{
    QFile file(registryFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return {};
    const QJsonValue vaultsValue = document.object().value(QStringLiteral("vaults"));
    if (!vaultsValue.isObject())
        return {};
    const QJsonObject vaults = vaultsValue.toObject();
    // One non-object entry makes the whole registry count as unreadable, and nothing from it is
    // returned.
    for (auto it = vaults.constBegin(); it != vaults.constEnd(); ++it)
        if (!it.value().isObject())
            return {};

    QStringList paths;
    QList<QJsonValue> stamps;
    for (auto it = vaults.constBegin(); it != vaults.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QJsonValue pathValue = entry.value(QStringLiteral("path"));
        // Entries without a non-empty path string are skipped; `paths` and `stamps` stay
        // index-aligned.
        if (!pathValue.isString() || pathValue.toString().isEmpty())
            continue;
        paths.append(pathValue.toString());
        stamps.append(entry.value(QStringLiteral("ts")));
    }
    // One result per path, in order, which the loop below reads by index; a folder that did not
    // answer by `deadline` is left empty and dropped.
    const QList<std::optional<VaultProbe::Folder>> folders = VaultProbe::probe(paths, deadline, runner);
    QList<VaultCandidate> candidates;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (!folders[i])
            continue;
        VaultCandidate candidate = candidateAt(paths[i], *folders[i], VaultCandidate::Source::ObsidianRegistry);
        // A "ts" that is not a number, or is out of range, leaves lastOpened empty, so the vault
        // ranks among the undated.
        if (stamps[i].isDouble())
            candidate.lastOpened = dateFromMilliseconds(stamps[i].toDouble());
        candidates.append(candidate);
    }
    return candidates;
}

QList<VaultCandidate> VaultDetector::fromFilesystemScan(const Sources& sources)
{
    QStringList roots;
    for (const QString& root : sources.searchRoots)
        if (QFileInfo::exists(root))
            roots.append(root);

    const std::chrono::milliseconds limit(sources.searchTimeLimitMs);
    QStringList paths;
    // Each find is the marker folder; its parent is the vault.
    for (const QString& hit : VaultSearch::obsidianFolders(roots, limit, *sources.runner))
        paths.append(parentOf(hit));
    // The folders answered the search a moment ago; asked again, each gets a short while of its own.
    const QList<std::optional<VaultProbe::Folder>> folders
        = VaultProbe::probe(paths, std::chrono::steady_clock::now() + kHitProbeLimit, *sources.runner);
    QList<VaultCandidate> candidates;
    for (qsizetype i = 0; i < paths.size(); ++i)
        if (folders[i])
            candidates.append(candidateAt(paths[i], *folders[i], VaultCandidate::Source::Filesystem));
    return candidates;
}

// Both dated: newer first. One dated: it comes first. Neither dated: same source sorts by name
// case-insensitively, else the registry comes first. E.g. an undated registry "beta" precedes a
// searched "Alpha".
void VaultDetector::rank(QList<VaultCandidate>& candidates)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(candidates.begin(), candidates.end(), [&](const VaultCandidate& a, const VaultCandidate& b) {
        if (a.lastOpened && b.lastOpened)
            return *a.lastOpened > *b.lastOpened;
        if (a.lastOpened || b.lastOpened)
            return a.lastOpened.has_value();
        if (a.source == b.source)
            return collator.compare(a.name, b.name) < 0;
        return a.source == VaultCandidate::Source::ObsidianRegistry;
    });
}

QString VaultDetector::resolveRealPath(const QString& path)
{
    // canonicalFilePath is empty when the path does not exist, so the path comes back unchanged.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

std::expected<QString, VaultError> VaultDetector::createNewVault(
    const QString& parentDir, const QString& name, bool writeClaudeMdStub)
{
    const QString parent = Paths::expandTilde(parentDir);
    const QString vaultPath = parent + QLatin1Char('/') + name;
    // Anything at the path, even a dangling link, is refused before any folder is made.
    if (somethingAt(vaultPath))
        return std::unexpected(VaultError{
            VaultError::Kind::AlreadyExists, QStringLiteral("A folder named '%1' already exists at %2").arg(name, parent)});

    if (auto made = makeFolder(vaultPath); !made)
        return std::unexpected(made.error());
    if (auto made = makeFolder(vaultPath + QStringLiteral("/_outbox")); !made)
        return std::unexpected(made.error());
    if (writeClaudeMdStub) {
        const QString stubPath = vaultPath + QStringLiteral("/CLAUDE.md");
        // An atomic write as UTF-8; its error text is passed on as a FileSystem error.
        if (auto written = AtomicFile::write(stubPath, claudeMdStub(name).toUtf8()); !written)
            return std::unexpected(VaultError{VaultError::Kind::FileSystem, written.error().text});
    }
    return vaultPath;
}

void VaultDetector::ensureOutbox(const QString& vaultPath)
{
    // Anything already at that name, a file included, is left as it is rather than replaced.
    const QString outbox = Paths::expandTilde(vaultPath) + QStringLiteral("/_outbox");
    if (somethingAt(outbox))
        return;
    (void)makeFolder(outbox);
}

QString VaultDetector::claudeMdStub(const QString& name)
{
    const QStringList lines{
        QStringLiteral("# ") + name,
        QString(),
        QStringLiteral("Vault set up by harkwell for use with the [nookwise](%1) toolkit.")
            .arg(QString::fromLatin1(kNookwiseRepository)),
        QString(),
        QStringLiteral("## Structure"),
        QStringLiteral("- `_outbox/` — generated PDFs and shareable exports (populated by folioize, harkwell)"),
        QStringLiteral("- `_inbox/.audio/` — raw audio captured from Voice Memos (paired with _inbox/<id>.md)"),
        QStringLiteral("- `_inbox/` — quick captures, unprocessed content (populated by /inbox skill)"),
        QStringLiteral("- `_tasks.yaml` — task tracker (populated by /tasks skill)"),
        QString(),
        QStringLiteral("Add project folders alongside these as needed."),
    };
    // Joined with "\n" and no trailing newline; each empty string becomes a blank line.
    return lines.join(QLatin1Char('\n'));
}

}  // namespace harkwell
