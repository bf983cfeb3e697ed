/*
 * Lists audio input devices, and groups the processes that use audio under the application that
 * owns them, reading everything through RecorderHAL. inputDevices() keeps devices that have input
 * channels, a UID and no hidden flag, marks the default one and sorts them by name.
 * groupedProcesses() walks the system's process objects and skips this process and its own bundle
 * ids. It resolves each process to an owner through the lookups currentApps() builds, then merges
 * the processes by lowercased bundle id. audioApps() and processObjectIds() rebuild that grouping
 * on every call, and the public queries assert the main thread.
 */
#include "audio/AudioProcessCatalog.h"

#include "audio/RecorderDeviceNames.h"
#include "foundation/HarkwellLog.h"
#include "platform/identity/Identity.h"
#include "platform/threads/MainThread.h"

#include <QCollator>
#include <QDir>

#include <algorithm>

#include <unistd.h>

namespace harkwell {

namespace {

// A running application with no name is shown by its bundle id.
QString nameOr(const RecorderHAL::RunningApplication& app) { return app.name.isEmpty() ? app.bundleId : app.name; }

}  // namespace

AudioProcessCatalog::AudioProcessCatalog(RecorderHAL& hal, std::optional<QString> ownBundleId, qint64 ownPid)
    : m_hal(hal), m_ownBundleId(std::move(ownBundleId)), m_ownPid(ownPid)
{
}

std::optional<QString> AudioProcessCatalog::defaultOwnBundleId() { return QString::fromLatin1(identity::kBundleIdentifier); }

qint64 AudioProcessCatalog::currentPid() { return qint64(::getpid()); }

bool AudioProcessCatalog::namesInOrder(const QString& a, const QString& b)
{
    // The C locale compares code points and ignores every option; a user who runs without a
    // locale still expects "Mic 2" before "Mic 10".
    thread_local const QCollator collator = [] {
        // Built once per thread on first use, then reused for every comparison on that thread.
        const QLocale system = QLocale::system();
        QCollator made(system.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : system);
        made.setCaseSensitivity(Qt::CaseInsensitive);
        made.setNumericMode(true);
        return made;
    }();
    return collator.compare(a, b) < 0;
}

QList<AudioInputDevice> AudioProcessCatalog::inputDevices()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Stays empty when the default input can't be read or is kNoObject, and then no device is
    // marked as the default.
    std::optional<QString> defaultUid;
    if (const auto input = m_hal.checkedUInt32(RecorderHAL::kSystemObject, AudioProperty::DefaultInputDevice);
        input && *input != RecorderHAL::kNoObject)
        defaultUid = m_hal.string(*input, AudioProperty::DeviceUid);

    QList<AudioInputDevice> devices;
    for (AudioObjectId device : m_hal.objectIds(RecorderHAL::kSystemObject, AudioProperty::Devices)) {
        const auto buffers = m_hal.readStreamConfiguration(device, AudioScope::Input);
        if (!buffers || buffers->isEmpty())
            continue;
        // Channels are summed over the input buffers: buffers of 1 and 2 give 3. A device whose
        // buffers all have zero channels is left out.
        int channels = 0;
        for (int count : *buffers)
            channels += count;
        if (channels <= 0)
            continue;
        const auto uid = m_hal.string(device, AudioProperty::DeviceUid);
        // Devices with no UID, or whose UID starts with kRecorderAggregateUidPrefix, are left out.
        if (!uid || uid->startsWith(QLatin1String(kRecorderAggregateUidPrefix)))
            continue;
        if (const auto hidden = m_hal.checkedUInt32(device, AudioProperty::IsHidden); hidden && *hidden != 0)
            continue;
        // A device whose name can't be read is shown by its UID.
        devices.append({*uid, m_hal.string(device, AudioProperty::Name).value_or(*uid), defaultUid == *uid});
    }
    // The sort is stable, so devices with equal names keep the HAL's order.
    std::stable_sort(devices.begin(), devices.end(),
        [](const AudioInputDevice& a, const AudioInputDevice& b) { return namesInOrder(a.name, b.name); });
    return devices;
}

AudioProcessCatalog::RunningApps AudioProcessCatalog::currentApps()
{
    RunningApps running;
    for (const RecorderHAL::RunningApplication& app : m_hal.runningApplications()) {
        // Without a bundle id an application can't be matched by prefix or reported as an owner,
        // so it is not indexed.
        if (app.bundleId.isEmpty())
            continue;
        running.byPid.insert(app.pid, app);
        if (!app.bundlePath.isEmpty())
            running.byBundlePath.insert(QDir::cleanPath(app.bundlePath), app);
        running.prefixes.append({app.bundleId.toLower() + QLatin1Char('.'), app});
    }
    // Longest prefix first, so owner() takes the most specific match: "com.a.b." is tried before
    // "com.a.".
    std::stable_sort(running.prefixes.begin(), running.prefixes.end(),
        [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return running;
}

// Returns the first path component, from the root down, that ends in ".app" in any case.
// "/Apps/X.app/Contents/Helpers/Y.app/y" gives "/Apps/X.app". Empty components are skipped, so
// repeated slashes collapse.
std::optional<QString> AudioProcessCatalog::outermostAppBundle(const QString& path)
{
    QString collected;
    for (const QString& component : path.split(QLatin1Char('/'))) {
        if (component.isEmpty())
            continue;
        collected += QLatin1Char('/') + component;
        if (component.toLower().endsWith(QLatin1String(".app")))
            return QDir::cleanPath(collected);
    }
    return std::nullopt;
}

// Tries the lookups in this order: the pid among the running applications, then the executable's
// outermost bundle matched by path to a running application, then that bundle read from disk, then
// the process's bundle id against the running prefixes. If all of these fail it falls back to the
// bundle id itself. Only the running-application matches count as regular apps. The result is
// empty only when none of these match and the process has no bundle id.
std::optional<AudioProcessCatalog::Owner> AudioProcessCatalog::owner(
    qint64 pid, const QString& processBundleId, const RunningApps& running)
{
    if (const auto app = running.byPid.constFind(pid); app != running.byPid.cend())
        return Owner{app->bundleId, nameOr(*app), true};
    if (const auto executable = m_hal.executablePath(pid)) {
        if (const auto bundlePath = outermostAppBundle(*executable)) {
            if (const auto app = running.byBundlePath.constFind(*bundlePath); app != running.byBundlePath.cend())
                return Owner{app->bundleId, nameOr(*app), true};
            if (const auto bundle = m_hal.bundleAt(*bundlePath); bundle && !bundle->bundleId.isEmpty()) {
                // A bundle with no display name is named after its folder, so "Player.app" becomes
                // "Player".
                QString name = bundle->displayName.isEmpty() ? QFileInfo(*bundlePath).fileName() : bundle->displayName;
                if (name.toLower().endsWith(QLatin1String(".app")))
                    name.chop(4);
                return Owner{bundle->bundleId, name, false};
            }
        }
    }
    if (processBundleId.isEmpty())
        return std::nullopt;
    // Both sides are lowercased, and each prefix ends in a dot, so "com.x.helper" matches a
    // running "com.x" while "com.xy" does not.
    const QString lowered = processBundleId.toLower();
    for (const auto& [prefix, app] : running.prefixes) {
        if (lowered.startsWith(prefix))
            return Owner{app.bundleId, nameOr(app), true};
    }
    return Owner{processBundleId, displayName(processBundleId, pid), false};
}

// Falls back, in order, to a running application with this pid, then the process's own name, then
// the bundle id's last dot-separated part, so "org.example.player" gives "player".
QString AudioProcessCatalog::displayName(const QString& bundleId, qint64 pid)
{
    if (bundleId.startsWith(QLatin1String("com.apple.WebKit")))
        return QStringLiteral("Safari and web content");
    for (const RecorderHAL::RunningApplication& app : m_hal.runningApplications())
        if (app.pid == pid && !app.name.isEmpty())
            return app.name;
    if (const auto name = m_hal.processName(pid); name && !name->isEmpty())
        return *name;
    const QStringList parts = bundleId.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? bundleId : parts.last();
}

QList<QPair<QString, AudioProcessCatalog::Group>> AudioProcessCatalog::groupedProcesses()
{
    const std::optional<QString> own = m_ownBundleId ? std::optional(m_ownBundleId->toLower()) : std::nullopt;
    const RunningApps running = currentApps();
    QList<QPair<QString, Group>> groups;
    QHash<QString, qsizetype> index;

    for (AudioObjectId object : m_hal.objectIds(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList)) {
        const auto pid = m_hal.readUInt32(object, AudioProperty::ProcessPid);
        // Pids that read as zero or negative as 32-bit signed values, and this process's own pid,
        // are skipped.
        if (!pid || qint32(*pid) <= 0 || qint64(*pid) == m_ownPid)
            continue;
        const QString processBundleId = m_hal.string(object, AudioProperty::ProcessBundleId).value_or(QString());
        const auto output = m_hal.readUInt32(object, AudioProperty::ProcessIsRunningOutput);
        const bool playing = output && *output != 0;
        const auto found = owner(qint64(*pid), processBundleId, running);
        if (!found)
            continue;
        const QString key = found->bundleId.toLower();
        // This application's bundle id and every id under it, such as own-id plus ".helper", are
        // left out.
        if (own && (key == *own || key.startsWith(*own + QLatin1Char('.'))))
            continue;
        // The index maps a key to its position in groups, so the groups stay in the order their
        // first process was seen.
        auto at = index.constFind(key);
        if (at == index.cend()) {
            at = index.insert(key, groups.size());
            groups.append({key, Group{found->bundleId, found->name, found->isRegularApp, {}, false}});
        }
        Group& group = groups[*at].second;
        group.objectIds.append(object);
        // A group is a regular app, or playing, if any one of its processes is.
        group.isRegularApp = group.isRegularApp || found->isRegularApp;
        group.isPlaying = group.isPlaying || playing;
    }
    return groups;
}

QList<AudioApp> AudioProcessCatalog::audioApps()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    QList<AudioApp> apps;
    for (const auto& [key, group] : groupedProcesses()) {
        // Background processes that aren't playing are not listed.
        if (!group.isRegularApp && !group.isPlaying)
            continue;
        QList<quint32> ids = group.objectIds;
        std::sort(ids.begin(), ids.end());
        apps.append({group.bundleId, group.name, ids, group.isPlaying});
    }
    // Playing applications come first, and each part is then ordered by name.
    std::stable_sort(apps.begin(), apps.end(), [](const AudioApp& a, const AudioApp& b) {
        if (a.isPlaying != b.isPlaying)
            return a.isPlaying;
        return namesInOrder(a.name, b.name);
    });
    return apps;
}

QList<AudioObjectId> AudioProcessCatalog::processObjectIds(const QString& bundleId)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const QString key = bundleId.toLower();
    // The whole grouping is rebuilt and searched linearly for the lowercased id; an unknown id
    // gives an empty list.
    for (const auto& [groupKey, group] : groupedProcesses()) {
        if (groupKey != key)
            continue;
        QList<AudioObjectId> ids = group.objectIds;
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    return {};
}

std::optional<AudioObjectId> AudioProcessCatalog::ownProcessObjectId()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // A failed lookup is logged. kNoObject means the process has no object, which returns empty
    // without a log line.
    const auto object = m_hal.processObjectForPid(m_ownPid);
    if (!object) {
        HarkwellLog::log(QStringLiteral("[harkwell] recorder: own process object lookup failed: %1")
                             .arg(RecorderHAL::describe(object.error())));
        return std::nullopt;
    }
    if (*object == RecorderHAL::kNoObject)
        return std::nullopt;
    return *object;
}

}  // namespace harkwell
