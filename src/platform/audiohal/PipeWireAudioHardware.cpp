/*
 * Implements the recorder's hardware interface over PipeWire. Server holds the thread loop,
 * context and core connection, the registry mirror, and the taps and aggregate capture graphs this
 * class makes. Each public call takes the thread loop's lock through one of two macros; the
 * requiring form also calls ready(), which reconnects at most once per kReconnectInterval and
 * otherwise fails the call with kNotRunning. Reads are answered from the PipeWireRegistry mirror.
 * A tap is only a stored description, and an aggregate becomes a PipeWireCaptureGraph that
 * createIOProc, startDevice and stopDevice drive. Server events reach property listeners through
 * notify(), which queues the handlers onto the thread that built the object.
 */
#include "platform/audiohal/PipeWireAudioHardware.h"

#include "platform/audiohal/PipeWireCaptureGraph.h"
#include "platform/audiohal/PipeWireRegistry.h"
#include "platform/audiohal/internal/PipeWireHandles.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace harkwell {

namespace {

// readObjectList reports a sink's output stream as the sink's id with this bit set, and readUInt32
// recognises such ids by it and answers only Latency, as 0.
constexpr AudioObjectId kStreamFlag = 0x8000'0000u;
// The one rate reported by readFloat64 and readTapFormat for every object they accept.
constexpr double kRate = PipeWireCaptureGraph::kRate;
// How often a call may try to reach a server that went away or never answered.
constexpr std::chrono::milliseconds kReconnectInterval{250};

}  // namespace

// The connection, the registry's mirror that comes with it, and our own taps and aggregates.
// Guarded by the thread loop's lock: registry events and stream state changes run with it held,
// and every call from outside takes it. Captured audio is handled on the context's data loop,
// which never takes that lock. Listeners live on the thread that made the hardware layer.
struct PipeWireAudioHardware::Server {
    // Only the description is kept. createProcessTap makes nothing on the server; startDevice
    // passes this description to the graph it starts.
    struct Tap {
        RecorderHAL::TapDescription description;
    };
    // notify() matches a listener on the exact object and property; the scope given to addListener
    // is not stored.
    struct Listener {
        AudioObjectId object = 0;
        AudioProperty property{};
        std::function<void()> handler;
    };

    PipeWireThreadLoopPtr loop;
    PipeWireContextPtr context;
    PipeWireCorePtr core;
    SpaHook coreListener;
    std::unique_ptr<PipeWireRegistry> registry;  // while connected
    // Sequence of the latest pw_core_sync. onCoreDone counts only the done that carries it, so a
    // late answer to an earlier round cannot end the current wait.
    int syncSeq = -1;
    // Set by onCoreDone. ready() reads a core that is not broken but not synced as a connection
    // whose sync never got its answer.
    bool synced = false;
    // Set by onCoreError when the core's pipe broke, and cleared by each connect() that gets a
    // core.
    bool broken = false;
    std::optional<QString> error;
    // Stamped by each connect(); ready() tries again only once kReconnectInterval has passed since
    // then.
    std::chrono::steady_clock::time_point lastAttempt{};

    QMap<AudioObjectId, Tap> taps;
    std::map<AudioObjectId, std::unique_ptr<PipeWireCaptureGraph>> aggregates;
    // Taps and aggregates draw ids from this one counter, so a tap id never equals an aggregate
    // id. No id is handed out again after its object is destroyed.
    AudioObjectId nextOwn = PipeWireRegistry::kOwnObjectBase;
    // Starts at 1 because createIOProc reads a proc of 0 as "no IO proc yet".
    IOProcId nextProc = 1;

    // Made on the constructing thread, so the calls that notify() queues to it run there. It is
    // destroyed with Server, and the QPointer in notify() lets a queued call see that.
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
    QMap<ListenerId, Listener> listeners;  // that thread only
    ListenerId nextListener = 1;

    // Null for any id that is not one of our aggregates; the readers use this to tell aggregates
    // from registry nodes.
    PipeWireCaptureGraph* aggregate(AudioObjectId id) const
    {
        const auto it = aggregates.find(id);
        return it == aggregates.end() ? nullptr : it->second.get();
    }

    // Called on the thread loop; the listeners run on their own thread.
    void notify(AudioObjectId object, AudioProperty property)
    {
        // Taken now, while Server is alive, so the queued call can tell whether the object has
        // been destroyed since.
        QPointer<QObject> target(context_.get());
        QMetaObject::invokeMethod(
            context_.get(),
            [this, target, object, property] {
                // The QObject goes with Server, so once it is gone the captured this must not be
                // touched.
                if (!target)
                    return;
                // Listeners are looked up when the queued call runs, not when the event came, so
                // one removed in between is not called. Ids are copied first and each is looked up
                // again, because a handler may add or remove listeners while the loop runs.
                const QList<ListenerId> ids = listeners.keys();
                for (ListenerId id : ids) {
                    const auto it = listeners.constFind(id);
                    if (it != listeners.cend() && it->object == object && it->property == property) {
                        // Copied so that a handler removing its own listener does not destroy the
                        // function while it is still running.
                        const std::function<void()> handler = it->handler;
                        handler();
                    }
                }
            },
            Qt::QueuedConnection);
    }

    // Runs on the thread loop with its lock held, and wakes connect()'s timed wait only for the
    // done that answers the current sync.
    static void onCoreDone(void* data, uint32_t id, int seq)
    {
        auto* server = static_cast<Server*>(data);
        if (id == PW_ID_CORE && seq == server->syncSeq) {
            server->synced = true;
            pw_thread_loop_signal(server->loop.get(), false);
        }
    }

    static void onCoreError(void* data, uint32_t id, int, int res, const char* message)
    {
        auto* server = static_cast<Server*>(data);
        // Only a broken pipe on the core itself counts; errors about other objects, or other
        // codes, leave the connection as it is.
        if (id != PW_ID_CORE || res != -EPIPE)
            return;
        // The server went away: everything we hold is gone with it. The next call connects anew.
        server->broken = true;
        server->error = QStringLiteral("The PipeWire audio server closed the connection (%1).").arg(QString::fromUtf8(message));
        // Listeners of ServiceRestarted on the system object hear of it on their own thread.
        server->notify(RecorderHAL::kSystemObject, AudioProperty::ServiceRestarted);
        // Wakes a connect() still waiting for its sync, so it fails at once instead of at the
        // deadline.
        pw_thread_loop_signal(server->loop.get(), false);
    }

    // Connects and waits until the registry, the objects bound from it and the default devices
    // have all been told; the thread loop's lock is held.
    bool connect()
    {
        // Stamped before trying, so a failed attempt also starts the reconnect interval.
        lastAttempt = std::chrono::steady_clock::now();
        // Null means no server was reached; errno from that failure goes into the message.
        core.reset(pw_context_connect(context.get(), nullptr, 0));
        if (!core) {
            error = QStringLiteral("No PipeWire audio server is running (%1).").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        broken = false;
        // Built once; every connection registers the same table, with this Server as its data.
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = &Server::onCoreDone;
            e.error = &Server::onCoreError;
            return e;
        }();
        pw_core_add_listener(core.get(), coreListener.get(), &coreEvents, this);
        // A new registry for each connection; its changes are passed on as property notifications.
        registry = std::make_unique<PipeWireRegistry>(
            core.get(), [this](AudioObjectId object, AudioProperty property) { notify(object, property); });
        timespec deadline{};
        // One deadline, kConnectTimeout from now, covers every round together, not each round on
        // its own.
        pw_thread_loop_get_time(loop.get(), &deadline, std::chrono::nanoseconds(kConnectTimeout).count());
        // A round trip answers what was asked before it: the globals, then what binding them told
        // (a node's application, the default devices), then anything bound in that answer.
        bool answered = true;
        // At most four round trips, stopping after the first one that binds nothing new. Example:
        // round 0 answers the globals and binds 5 objects, so bindCount goes from 0 to 5 and
        // another round follows; round 1 binds none (5 to 5) and the loop ends after two syncs.
        for (int round = 0; round < 4 && answered; ++round) {
            const int bindsBefore = registry->bindCount();
            synced = false;
            // syncSeq starts at -1, so the first sync asks with 0.
            syncSeq = pw_core_sync(core.get(), PW_ID_CORE, syncSeq + 1);
            // Woken by a done or an error; ETIMEDOUT leaves synced false and ends the wait.
            while (!synced && !broken)
                if (pw_thread_loop_timed_wait_full(loop.get(), &deadline) == -ETIMEDOUT)
                    break;
            answered = synced && !broken;
            if (answered && registry->bindCount() == bindsBefore)
                break;
        }
        if (!answered) {
            // On a broken pipe onCoreError has already written the error, so only a timeout writes
            // one here.
            if (!broken)
                error
                    = QStringLiteral("The PipeWire audio server did not answer within %1 seconds.").arg(kConnectTimeout.count());
            // The core is kept on failure; ready() uses it to tell a silent server from a missing
            // one.
            return false;
        }
        // Success clears any earlier message, so connectionError() reports none.
        error.reset();
        return true;
    }

    // Lets go of everything the connection held; our taps, aggregates and listeners stay.
    void disconnect()
    {
        // Running captures stop before the registry and core they were started with go.
        for (const auto& [id, graph] : aggregates)
            graph->stop();
        registry.reset();
        coreListener.remove();
        core.reset();
        // Cleared so that the core of the next connection counts only once its own sync has been
        // answered.
        synced = false;
    }

    // After the server went away (or never answered), a call connects again, at most every
    // kReconnectInterval so that a missing server costs one failed connect per interval.
    bool ready()
    {
        // No client library, so nothing ever connects.
        if (!context)
            return false;
        if (core && synced && !broken)
            return true;
        if (core && !broken && !synced)
            return false;  // the first connection timed out; the server is there but silent
        // Throttles retries, so a missing server costs one connect attempt per interval however
        // many calls come.
        if (std::chrono::steady_clock::now() - lastAttempt < kReconnectInterval)
            return false;
        // A core existed before, from an earlier connection or its broken remains, so listeners
        // must re-read the device and process lists after this connection.
        const bool hadServer = core != nullptr;
        disconnect();
        if (!connect()) {
            // A timeout keeps its core, so later calls stop at the silent-server branch above
            // instead of connecting again.
            if (core && !broken)
                return false;
            // Any other failure drops whatever the attempt built.
            disconnect();
            return false;
        }
        // Only a reconnect notifies. A first connection made here, after the constructor found no
        // server and left no core, does not.
        if (hadServer) {
            notify(RecorderHAL::kSystemObject, AudioProperty::Devices);
            notify(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList);
        }
        return true;
    }

    // A running one-app capture follows the tap's new list of playback streams at once.
    HalStatus followTap(AudioObjectId tapId)
    {
        const auto tap = taps.constFind(tapId);
        if (tap == taps.cend() || tap->description.exclusive)
            return 0;
        const auto streams = registry->playbackStreams(tap->description.processes);
        for (const auto& [id, graph] : aggregates) {
            if (graph->tap() != tapId || !graph->isRunning())
                continue;
            if (const HalStatus status = graph->follow(core.get(), streams))
                return status;
        }
        return 0;
    }
};

// pw_init runs before any other PipeWire call. If the loop or context cannot be made, or the loop
// will not start, the context is reset, so hasClient() is false and every call fails. The error
// keeps errno's text.
PipeWireAudioHardware::PipeWireAudioHardware() : d(std::make_unique<Server>())
{
    pw_init(nullptr, nullptr);
    d->loop.reset(pw_thread_loop_new(kThreadName, nullptr));
    if (d->loop)
        d->context.reset(pw_context_new(pw_thread_loop_get_loop(d->loop.get()), nullptr, 0));
    if (!d->context || pw_thread_loop_start(d->loop.get()) < 0) {
        d->error = QStringLiteral("The PipeWire audio client could not be set up (%1); is libpipewire-0.3-modules installed?")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        d->context.reset();
        return;
    }
    // The loop thread is already running and connect() waits on it, so the lock must be held here.
    PipeWireLoopLock locked(d->loop.get());
    // Captured audio is handled on the context's data loop: it carries the IO thread's name.
    nameDataLoopThread(d->context.get());
    // A failed connect is not fatal: its error stays for connectionError(), and later calls go
    // through ready().
    d->connect();
}

PipeWireAudioHardware::~PipeWireAudioHardware()
{
    // Nothing runs on the thread loop once it stopped; the data loop's streams go with the connection.
    if (d->loop)
        pw_thread_loop_stop(d->loop.get());
    // Only with a context could anything have been connected.
    if (d->context)
        d->disconnect();
    // The graphs are destroyed before the context they were made with.
    d->aggregates.clear();
    d->context.reset();
    d->loop.reset();
}

std::optional<QString> PipeWireAudioHardware::connectionError() const
{
    // Locks only when a client exists; without a context the lock is given null.
    PipeWireLoopLock locked(d->context ? d->loop.get() : nullptr);
    return d->error;
}

bool PipeWireAudioHardware::hasClient() const { return d->context != nullptr; }

// Declares the lock for the rest of the calling function, then returns the given failure when no
// connection can be used. Server-reading calls begin with it.
#define HARKWELL_REQUIRE_SERVER(failure)                                                                                         \
    PipeWireLoopLock locked(d->context ? d->loop.get() : nullptr);                                                               \
    if (!d->ready())                                                                                                             \
        return failure;

// Lock without ready(). Used by calls that only touch our own bookkeeping or stop captures, so
// they still work while the server is gone.
#define HARKWELL_LOCK_SERVER() PipeWireLoopLock locked(d->context ? d->loop.get() : nullptr);

namespace {

// Checks run in order and the first match wins. Example: a USB headset whose node name holds
// "hdmi" reports USB, because the bus is checked before the HDMI test.
quint32 transportOf(const PipeWireRegistry::Device* device, const QString& nodeName)
{
    if (!device)
        return AudioTransport::kVirtual;  // a node of no device: a null sink, a filter, a network sink
    if (device->api.startsWith(QLatin1String("bluez5")))
        return AudioTransport::kBluetooth;
    if (device->bus == QLatin1String("usb"))
        return AudioTransport::kUsb;
    if (device->outputPort == QLatin1String("hdmi") || nodeName.contains(QLatin1String("hdmi"), Qt::CaseInsensitive))
        return AudioTransport::kHdmi;
    if (device->bus == QLatin1String("pci") || device->bus == QLatin1String("platform")
        || device->formFactor == QLatin1String("internal") || device->api == QLatin1String("alsa"))
        return AudioTransport::kBuiltIn;
    return AudioTransport::kVirtual;
}

// Only a card's speaker, headphones or headset route gives a source. Any other route gives none,
// which hasProperty reports as no DataSource.
std::optional<quint32> dataSourceOf(const PipeWireRegistry::Device* device)
{
    if (!device)
        return std::nullopt;
    if (device->outputPort == QLatin1String("speaker"))
        return AudioDataSource::kInternalSpeaker;
    if (device->outputPort == QLatin1String("headphones") || device->outputPort == QLatin1String("headset"))
        return AudioDataSource::kHeadphones;
    return std::nullopt;
}

}  // namespace
RecorderHAL::Result<quint32> PipeWireAudioHardware::readUInt32(AudioObjectId object, AudioProperty property, AudioScope)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    if (object == kSystemObject) {
        if (property == AudioProperty::DefaultOutputDevice) {
            const PipeWireRegistry::Node* sink = d->registry->nodeNamed(d->registry->defaultSink());
            // A placeholder default sink is reported as no device, 0, instead of its object.
            return sink && sink->isPlaceholder() ? AudioObjectId(0) : d->registry->deviceObject(d->registry->defaultSink());
        }
        if (property == AudioProperty::DefaultInputDevice)
            return d->registry->deviceObject(d->registry->defaultSource());
        return std::unexpected(HalError::kUnknownProperty);
    }
    if (object & kStreamFlag)
        return property == AudioProperty::Latency ? Result<quint32>(0u) : std::unexpected(HalError::kUnknownProperty);
    // Our aggregates answer only IsAlive among the integer properties.
    if (d->aggregate(object))
        return property == AudioProperty::IsAlive ? Result<quint32>(1u) : std::unexpected(HalError::kUnknownProperty);
    const PipeWireRegistry::Node* n = d->registry->node(object);
    if (!n)
        return std::unexpected(HalError::kBadObject);
    const PipeWireRegistry::Device* device = d->registry->device(n->deviceId);
    switch (property) {
    case AudioProperty::ProcessPid:
        return quint32(d->registry->application(*n).pid);
    case AudioProperty::ProcessIsRunningOutput:
        return quint32(n->running ? 1 : 0);
    case AudioProperty::IsHidden:
        return 0u;
    case AudioProperty::IsAlive:
        return 1u;
    case AudioProperty::TransportType:
        return transportOf(device, n->name);
    case AudioProperty::DataSource: {
        const std::optional<quint32> source = dataSourceOf(device);
        if (!source)
            return std::unexpected(HalError::kUnknownProperty);
        return *source;
    }
    case AudioProperty::Latency:
        return n->headroom;
    case AudioProperty::SafetyOffset:
        return 0u;
    case AudioProperty::BufferFrameSize: {
        // The node's own quantum ("256/48000"), else the sound card's period, else the graph's default.
        const quint32 quantum = n->latency.section(QLatin1Char('/'), 0, 0).toUInt();
        return quantum > 0 ? quantum : n->periodSize > 0 ? n->periodSize : 1024u;
    }
    default:
        return std::unexpected(HalError::kUnknownProperty);
    }
}

RecorderHAL::Result<double> PipeWireAudioHardware::readFloat64(AudioObjectId object, AudioProperty property, AudioScope)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    if (property != AudioProperty::NominalSampleRate)
        return std::unexpected(HalError::kUnknownProperty);
    if (!d->aggregate(object) && !d->registry->node(object))
        return std::unexpected(HalError::kBadObject);
    // Every capture is converted to the graph's rate by the server.
    return kRate;
}

RecorderHAL::Result<QString> PipeWireAudioHardware::readString(AudioObjectId object, AudioProperty property, AudioScope)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    if (const PipeWireCaptureGraph* aggregate = d->aggregate(object)) {
        if (property == AudioProperty::DeviceUid)
            return aggregate->description().uid;
        if (property == AudioProperty::Name)
            return aggregate->description().name;
        return std::unexpected(HalError::kUnknownProperty);
    }
    const PipeWireRegistry::Node* n = d->registry->node(object);
    if (!n)
        return std::unexpected(HalError::kBadObject);
    switch (property) {
    case AudioProperty::DeviceUid:
        return n->name;
    case AudioProperty::ModelUid:
        // A node of no device carries 0 here, so it has no model.
        if (n->deviceId == 0)
            return std::unexpected(HalError::kUnknownProperty);
        return QStringLiteral("pipewire-device-%1").arg(n->deviceId);
    case AudioProperty::Name:
        if (n->description.isEmpty())
            return std::unexpected(HalError::kUnknownProperty);
        return n->description;
    case AudioProperty::ProcessBundleId:
        return PipeWireRegistry::bundleIdOf(d->registry->application(*n));
    default:
        return std::unexpected(HalError::kUnknownProperty);
    }
}

RecorderHAL::Result<QList<AudioObjectId>> PipeWireAudioHardware::readObjectList(
    AudioObjectId object, AudioProperty property, AudioScope scope)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    QList<AudioObjectId> list;
    // Devices lists the registry's devices followed by our aggregates; ProcessObjectList lists
    // playback objects only.
    if (object == kSystemObject && (property == AudioProperty::Devices || property == AudioProperty::ProcessObjectList)) {
        if (property == AudioProperty::ProcessObjectList)
            return d->registry->playbackObjects();
        list = d->registry->deviceObjects();
        for (const auto& [id, graph] : d->aggregates)
            list.append(id);
        return list;
    }
    // One stream per sink, in output scope only. A non-sink or unknown object gives an empty list,
    // not an error.
    if (property == AudioProperty::Streams && scope == AudioScope::Output) {
        const PipeWireRegistry::Node* n = d->registry->node(object);
        if (n && n->isSink())
            list.append(kStreamFlag | object);
        return list;
    }
    return std::unexpected(HalError::kUnknownProperty);
}

RecorderHAL::Result<QList<int>> PipeWireAudioHardware::readStreamConfiguration(AudioObjectId device, AudioScope scope)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    if (const PipeWireCaptureGraph* aggregate = d->aggregate(device))
        return scope == AudioScope::Input ? aggregate->inputBuffers() : QList<int>{};
    const PipeWireRegistry::Node* n = d->registry->node(device);
    if (!n)
        return std::unexpected(HalError::kBadObject);
    // One buffer in the node's own direction, with its channel count, or 2 when that is unknown;
    // the other direction has none.
    const int channels = n->channels > 0 ? n->channels : 2;
    if (scope == AudioScope::Input)
        return n->isSource() ? QList<int>{channels} : QList<int>{};
    return n->isSink() ? QList<int>{channels} : QList<int>{};
}

RecorderHAL::Result<RecorderHAL::TapFormat> PipeWireAudioHardware::readTapFormat(AudioObjectId tap)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    if (!d->taps.contains(tap))
        return std::unexpected(HalError::kBadObject);
    TapFormat format;
    format.sampleRate = kRate;
    return format;
}

RecorderHAL::Result<AudioObjectId> PipeWireAudioHardware::processObjectForPid(qint64 pid)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    return d->registry->playbackOf(pid);
}

bool PipeWireAudioHardware::hasProperty(AudioObjectId object, AudioProperty property, AudioScope)
{
    HARKWELL_REQUIRE_SERVER(false)
    // A sound card's output route tells speakers and headphones apart; nothing else does.
    if (property == AudioProperty::DataSource) {
        const PipeWireRegistry::Node* n = d->registry->node(object);
        return n && dataSourceOf(d->registry->device(n->deviceId)).has_value();
    }
    // Any known object claims every other property, including ones the readers then refuse.
    return object == kSystemObject || d->aggregate(object) || d->taps.contains(object) || d->registry->node(object);
}

// Only recorded. The server sees nothing until an aggregate that uses the tap starts.
RecorderHAL::Result<AudioObjectId> PipeWireAudioHardware::createProcessTap(const TapDescription& description)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    const AudioObjectId id = d->nextOwn++;
    d->taps.insert(id, Server::Tap{description});
    return id;
}

HalStatus PipeWireAudioHardware::destroyProcessTap(AudioObjectId tap)
{
    // Aggregates built on the tap keep its id, and startDevice on them then fails with kBadObject.
    HARKWELL_LOCK_SERVER()
    return d->taps.remove(tap) > 0 ? 0 : HalError::kBadObject;
}

HalStatus PipeWireAudioHardware::writeTapDescription(AudioObjectId tap, const TapDescription& description)
{
    HARKWELL_REQUIRE_SERVER(HalError::kNotRunning)
    const auto it = d->taps.find(tap);
    if (it == d->taps.end())
        return HalError::kBadObject;
    it->description = description;
    // The new description takes effect at once for running one-app captures on this tap.
    return d->followTap(tap);
}

RecorderHAL::Result<AudioObjectId> PipeWireAudioHardware::createAggregateDevice(const AggregateDescription& description)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    QList<int> inputBuffers;
    QList<QString> sourceNames;  // per input buffer: the node to capture, empty for the tap
    // An unknown uid fails the whole call with kBadDevice; sub-devices that are not sources are
    // accepted but add no buffer.
    for (const SubDevice& sub : description.subDevices) {
        const PipeWireRegistry::Node* n = d->registry->nodeNamed(sub.uid);
        if (!n)
            return std::unexpected(HalError::kBadDevice);
        if (n->isSource()) {
            inputBuffers.append(n->channels > 0 ? n->channels : 2);
            sourceNames.append(n->name);
        }
    }
    AudioObjectId tapId = 0;
    // When several taps match, the last one found wins.
    for (const SubDevice& entry : description.taps)
        for (auto tap = d->taps.cbegin(); tap != d->taps.cend(); ++tap)
            if (tap->description.uuid == entry.uid)
                tapId = tap.key();
    if (tapId == 0)
        return std::unexpected(HalError::kBadObject);
    // The tap is always the final buffer, two channels, marked by an empty name. Example: one mono
    // microphone and a tap give buffers {1, 2} and names {microphone, empty}.
    inputBuffers.append(2);
    sourceNames.append(QString());
    const AudioObjectId id = d->nextOwn++;
    // The raw Server pointer is captured, and the graph it goes into is owned by that same Server.
    Server* server = d.get();
    d->aggregates[id] = std::make_unique<PipeWireCaptureGraph>(d->context.get(), description, std::move(inputBuffers),
        std::move(sourceNames), tapId, [server] { server->notify(RecorderHAL::kSystemObject, AudioProperty::Devices); });
    return id;
}

HalStatus PipeWireAudioHardware::destroyAggregateDevice(AudioObjectId device)
{
    HARKWELL_LOCK_SERVER()
    const auto it = d->aggregates.find(device);
    if (it == d->aggregates.end())
        return HalError::kBadObject;
    // Its captures stop before it goes, off the data loop.
    std::unique_ptr<PipeWireCaptureGraph> aggregate = std::move(it->second);
    d->aggregates.erase(it);
    aggregate->stop();
    return 0;
}

PipeWireAudioHardware::CapturedRegion PipeWireAudioHardware::capturedRegion(
    uint32_t maxSize, uint32_t offset, uint32_t size, int channels)
{
    const auto region = PipeWireCaptureGraph::capturedRegion(maxSize, offset, size, channels);
    return {region.firstSample, region.frames};
}

RecorderHAL::Result<RecorderHAL::IOProcId> PipeWireAudioHardware::createIOProc(AudioObjectId device, IOCallback callback)
{
    HARKWELL_REQUIRE_SERVER(std::unexpected(HalError::kNotRunning))
    PipeWireCaptureGraph* aggregate = d->aggregate(device);
    if (!aggregate)
        return std::unexpected(HalError::kBadDevice);
    // Each aggregate has at most one IO proc; a second one fails with kIllegalOperation until the
    // first is destroyed.
    if (aggregate->proc() != 0)
        return std::unexpected(HalError::kIllegalOperation);
    aggregate->setIOProc(d->nextProc++, std::move(callback));
    return aggregate->proc();
}

HalStatus PipeWireAudioHardware::destroyIOProc(AudioObjectId device, IOProcId proc)
{
    HARKWELL_LOCK_SERVER()
    PipeWireCaptureGraph* aggregate = d->aggregate(device);
    if (!aggregate || aggregate->proc() != proc)
        return HalError::kBadObject;
    aggregate->removeIOProc();
    return 0;
}

HalStatus PipeWireAudioHardware::startDevice(AudioObjectId device, IOProcId proc)
{
    HARKWELL_REQUIRE_SERVER(HalError::kNotRunning)
    PipeWireCaptureGraph* aggregate = d->aggregate(device);
    if (!aggregate || aggregate->proc() != proc)
        return HalError::kBadObject;
    // Starting a running device again succeeds without doing anything.
    if (aggregate->isRunning())
        return 0;
    const auto tap = d->taps.constFind(aggregate->tap());
    const HalStatus status
        = tap == d->taps.cend() ? HalError::kBadObject : aggregate->start(d->core.get(), tap->description, *d->registry);
    // A failed start is stopped again, so the graph is left stopped, not half started.
    if (status)
        aggregate->stop();
    return status;
}

HalStatus PipeWireAudioHardware::stopDevice(AudioObjectId device, IOProcId proc)
{
    // Destroying a capture takes it off the data loop first: once stopped, no callback runs.
    HARKWELL_LOCK_SERVER()
    PipeWireCaptureGraph* aggregate = d->aggregate(device);
    if (!aggregate || aggregate->proc() != proc)
        return HalError::kBadObject;
    aggregate->stop();
    return 0;
}

// Only checks the device and proc; no stream is opened or closed here.
HalStatus PipeWireAudioHardware::setStreamUsage(AudioObjectId device, IOProcId proc, AudioScope scope, const QList<bool>&)
{
    HARKWELL_LOCK_SERVER()
    const PipeWireCaptureGraph* aggregate = d->aggregate(device);
    if (!aggregate || aggregate->proc() != proc)
        return HalError::kBadObject;
    // Only the streams the recorder reads are ever captured; outputs are never opened.
    Q_UNUSED(scope);
    return 0;
}

// Needs neither the lock nor a server: listeners belong to the constructing thread, where notify()
// delivers. Ids start at 1 and are never reused.
RecorderHAL::Result<RecorderHAL::ListenerId> PipeWireAudioHardware::addListener(
    AudioObjectId object, AudioProperty property, AudioScope, std::function<void()> handler)
{
    const ListenerId id = d->nextListener++;
    d->listeners.insert(id, Server::Listener{object, property, std::move(handler)});
    return id;
}

HalStatus PipeWireAudioHardware::removeListener(ListenerId listener)
{
    return d->listeners.remove(listener) > 0 ? 0 : HalError::kBadObject;
}

// Without a server this gives an empty list, not an error.
QList<RecorderHAL::RunningApplication> PipeWireAudioHardware::runningApplications()
{
    HARKWELL_REQUIRE_SERVER({})
    return d->registry->runningApplications();
}

std::optional<QString> PipeWireAudioHardware::executablePath(qint64 pid)
{
    // Needs no server. An empty target, as when the process is gone or the link cannot be read,
    // gives none.
    const QString target = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    return target.isEmpty() ? std::nullopt : std::optional(target);
}

std::optional<QString> PipeWireAudioHardware::processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Trimmed so the trailing newline is not part of the name.
    const QString name = QString::fromUtf8(comm.readAll()).trimmed();
    return name.isEmpty() ? std::nullopt : std::optional(name);
}

// Always none on this platform, whatever the path.
std::optional<RecorderHAL::Bundle> PipeWireAudioHardware::bundleAt(const QString&) { return std::nullopt; }

}  // namespace harkwell
