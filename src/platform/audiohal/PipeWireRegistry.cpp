/*
 * Keeps a live mirror of the PipeWire server's devices, clients, nodes, links and default devices,
 * so the hardware layer can answer questions without asking the server. Registry global events
 * create the entries: devices, clients and the wanted nodes are bound to proxies as Bound<T>
 * records whose back pointer lets the static event handlers reach the maps and m_notify, while
 * links are kept only as the two node ids from their properties. Info, param and metadata events
 * then refresh those records and call m_notify with the property that changed. The query methods
 * read only these maps, combining a node with its client and its outgoing links to decide what
 * counts as an app's playback stream.
 */
#include "platform/audiohal/PipeWireRegistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <pipewire/extensions/metadata.h>
#include <spa/param/route.h>
#include <spa/pod/parser.h>

#include <cstring>

namespace harkwell {

namespace {

// A missing dict or key gives a null QString, so toUInt, toInt and toLongLong on the result give 0
// and isEmpty is true.
QString prop(const spa_dict* props, const char* key)
{
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

}  // namespace

// Duplex nodes count as both sink and source, so they pass either test.
bool PipeWireRegistry::Node::isSink() const
{
    return mediaClass == QLatin1String("Audio/Sink") || mediaClass == QLatin1String("Audio/Duplex");
}

bool PipeWireRegistry::Node::isSource() const
{
    return mediaClass == QLatin1String("Audio/Source") || mediaClass == QLatin1String("Audio/Duplex")
           || mediaClass == QLatin1String("Audio/Source/Virtual");
}

bool PipeWireRegistry::Node::isStream() const { return mediaClass == QLatin1String("Stream/Output/Audio"); }

bool PipeWireRegistry::Node::isPlaceholder() const
{
    return name == QLatin1String("auto_null") || description == QLatin1String("Dummy Output");
}

// The event table is a function-local static shared by every registry; `this` is the per-instance
// data each handler gets back.
PipeWireRegistry::PipeWireRegistry(pw_core* core, Notify notify)
    : m_notify(std::move(notify)), m_registry(pw_core_get_registry(core, PW_VERSION_REGISTRY, 0))
{
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PipeWireRegistry::onGlobal;
        e.global_remove = &PipeWireRegistry::onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(m_registry.get(), m_registryListener.get(), &events, this);
}

PipeWireRegistry::~PipeWireRegistry()
{
    // Every bound object before the metadata and the registry they came from.
    m_nodes.clear();
    m_clients.clear();
    m_devices.clear();
    m_metadataListener.remove();
    m_metadata.reset();
    m_registryListener.remove();
    m_registry.reset();
}

// ---- questions ----

const PipeWireRegistry::Node* PipeWireRegistry::node(AudioObjectId object) const
{
    // Object ids map to node ids by subtracting kNodeOffset: object kNodeOffset + 42 looks up node
    // 42. Ids below the offset, or at or above kOwnObjectBase, are other kinds of object and give
    // null.
    if (object < kNodeOffset || object >= kOwnObjectBase)
        return nullptr;
    const auto it = m_nodes.find(object - kNodeOffset);
    return it == m_nodes.end() ? nullptr : &it->second->info;
}

// A linear scan; if two nodes share a name, the first one in the map's iteration order is
// returned.
const PipeWireRegistry::Node* PipeWireRegistry::nodeNamed(const QString& name) const
{
    for (const auto& [id, bound] : m_nodes)
        if (bound->info.name == name)
            return &bound->info;
    return nullptr;
}

const PipeWireRegistry::Device* PipeWireRegistry::device(quint32 id) const
{
    const auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : &it->second->info;
}

// Returns 0, not kNoObject, when the name is missing or names a stream.
AudioObjectId PipeWireRegistry::deviceObject(const QString& name) const
{
    const Node* n = nodeNamed(name);
    return n && (n->isSink() || n->isSource()) ? n->object() : AudioObjectId(0);
}

// The node's own properties win; each empty field, or a pid of 0 or less, is filled from the
// node's client if that client is known. For example, a node with pid 0 and appName set, whose
// client has pid 1234, yields pid 1234 with the node's appName.
PipeWireRegistry::Client PipeWireRegistry::application(const Node& n) const
{
    Client app = n.own;
    if (const auto it = m_clients.find(n.clientId); it != m_clients.end()) {
        const Client& client = it->second->info;
        if (app.pid <= 0)
            app.pid = client.pid;
        if (app.appId.isEmpty())
            app.appId = client.appId;
        if (app.binary.isEmpty())
            app.binary = client.binary;
        if (app.appName.isEmpty())
            app.appName = client.appName;
    }
    return app;
}

// The first non-empty of appId, binary and appName; all empty gives an empty string.
QString PipeWireRegistry::bundleIdOf(const Client& app)
{
    for (const QString& candidate : {app.appId, app.binary, app.appName})
        if (!candidate.isEmpty())
            return candidate;
    return {};
}

bool PipeWireRegistry::isPlayback(const Node& n) const { return n.isStream() && application(n).pid > 0 && !feedsSourcesOnly(n); }

// Walks every link out of the node: a link into a sink (Duplex included) returns false at once;
// otherwise the result is true only if some link goes into a source. A node with no links, or
// links only to unknown nodes, gives false and so still counts as playback.
bool PipeWireRegistry::feedsSourcesOnly(const Node& n) const
{
    bool intoSource = false;
    for (const auto& [id, link] : m_links) {
        if (link.outputNode != n.id)
            continue;
        const auto target = m_nodes.find(link.inputNode);
        const Node* into = target == m_nodes.end() ? nullptr : &target->second->info;
        if (into && into->isSink())
            return false;
        intoSource = intoSource || (into && into->isSource());
    }
    return intoSource;
}

QList<AudioObjectId> PipeWireRegistry::deviceObjects() const
{
    QList<AudioObjectId> list;
    for (const auto& [id, bound] : m_nodes)
        if (bound->info.isSink() || bound->info.isSource())
            list.append(bound->info.object());
    return list;
}

QList<AudioObjectId> PipeWireRegistry::playbackObjects() const
{
    QList<AudioObjectId> list;
    for (const auto& [id, bound] : m_nodes)
        if (isPlayback(bound->info))
            list.append(bound->info.object());
    return list;
}

// The first matching node in map order; kNoObject when no playback node has this pid.
AudioObjectId PipeWireRegistry::playbackOf(qint64 pid) const
{
    for (const auto& [id, bound] : m_nodes)
        if (isPlayback(bound->info) && application(bound->info).pid == pid)
            return bound->info.object();
    return RecorderHAL::kNoObject;
}

// One entry per pid, from the first qualifying node met; nodes without any identifier are skipped
// before their pid is recorded, so a later node of the same pid can still be listed.
QList<RecorderHAL::RunningApplication> PipeWireRegistry::runningApplications() const
{
    QList<RecorderHAL::RunningApplication> apps;
    QSet<qint64> seen;
    for (const auto& [id, bound] : m_nodes) {
        const Client app = application(bound->info);
        const QString bundleId = bundleIdOf(app);
        if (!isPlayback(bound->info) || bundleId.isEmpty() || seen.contains(app.pid))
            continue;
        seen.insert(app.pid);
        apps.append({app.pid, bundleId, app.appName, QString()});
    }
    return apps;
}

// Entries that are not known nodes, or are no longer playback, are dropped without error;
// duplicates in processes give duplicate streams. The target is the object serial, or the node id
// as text when the node has no serial.
QList<PipeWireRegistry::TapStream> PipeWireRegistry::playbackStreams(const QList<AudioObjectId>& processes) const
{
    QList<TapStream> streams;
    for (AudioObjectId process : processes)
        if (const Node* n = node(process); n && isPlayback(*n))
            streams.append({n->id, n->serial.isEmpty() ? QString::number(n->id) : n->serial});
    return streams;
}

// ---- events ----

PipeWireRegistry::Client PipeWireRegistry::clientFrom(const spa_dict* props)
{
    // A pid that is absent or not a number becomes 0.
    Client c;
    c.pid = prop(props, PW_KEY_APP_PROCESS_ID).toLongLong();
    // The app id set through the portal takes precedence over the one the app gives itself.
    c.appId = prop(props, "pipewire.access.portal.app_id");
    if (c.appId.isEmpty())
        c.appId = prop(props, PW_KEY_APP_ID);
    c.binary = prop(props, PW_KEY_APP_PROCESS_BINARY);
    c.appName = prop(props, PW_KEY_APP_NAME);
    return c;
}

void PipeWireRegistry::onNodeInfo(void* data, const pw_node_info* info)
{
    auto* bound = static_cast<Bound<Node>*>(data);
    Node& n = bound->info;
    PipeWireRegistry* registry = bound->registry;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
        // Taken before the properties change, so the process list is announced only when the
        // stream enters or leaves the playback set.
        const bool wasPlayback = registry->isPlayback(n);
        const Client own = clientFrom(info->props);
        // The own identity is replaced only when the update carries a pid or name, so a later
        // update lacking them keeps the earlier one; a client id of 0 likewise keeps the previous
        // one.
        if (own.pid > 0 || !own.appName.isEmpty())
            n.own = own;
        if (const quint32 client = prop(info->props, PW_KEY_CLIENT_ID).toUInt())
            n.clientId = client;
        // These are overwritten on every property update; a missing key becomes empty or 0.
        n.latency = prop(info->props, PW_KEY_NODE_LATENCY);
        n.periodSize = prop(info->props, "api.alsa.period-size").toUInt();
        n.headroom = prop(info->props, "api.alsa.headroom").toUInt();
        if (n.isStream() && registry->isPlayback(n) != wasPlayback)
            registry->m_notify(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList);
    }
    // Checked on every info event, not only when the state mask is set; a notification goes out
    // only on a change.
    const bool running = info->state == PW_NODE_STATE_RUNNING;
    if (running != n.running) {
        n.running = running;
        registry->m_notify(n.object(), AudioProperty::ProcessIsRunningOutput);
    }
}

void PipeWireRegistry::onClientInfo(void* data, const pw_client_info* info)
{
    auto* bound = static_cast<Bound<Client>*>(data);
    if (!(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) || !info->props)
        return;
    // The whole client record is replaced, and the process list is announced, since any node's pid
    // may come from this client.
    bound->info = clientFrom(info->props);
    bound->registry->m_notify(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList);
}

void PipeWireRegistry::onDeviceInfo(void* data, const pw_device_info* info)
{
    auto* bound = static_cast<Bound<Device>*>(data);
    Device& d = bound->info;
    if ((info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) && info->props) {
        d.api = prop(info->props, PW_KEY_DEVICE_API);
        d.bus = prop(info->props, PW_KEY_DEVICE_BUS);
        d.formFactor = prop(info->props, PW_KEY_DEVICE_FORM_FACTOR);
    }
    if (info->change_mask & PW_DEVICE_CHANGE_MASK_PARAMS) {
        uint32_t ids[1] = {SPA_PARAM_Route};
        // Asks the server to send Route params; they arrive in onDeviceParam.
        pw_device_subscribe_params(reinterpret_cast<pw_device*>(bound->proxy.get()), ids, 1);
    }
}

void PipeWireRegistry::onDeviceParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param)
{
    auto* bound = static_cast<Bound<Device>*>(data);
    Device& d = bound->info;
    if (id != SPA_PARAM_Route || !param)
        return;
    const QString port = routePort(param);
    // A null port, from a route that failed to parse or is not an output, keeps the last known
    // port; "unknown" is not null and is stored.
    if (port.isNull() || port == d.outputPort)
        return;
    d.outputPort = port;
    // Every sink node of this device is told its data source changed.
    for (const auto& [nodeId, node] : bound->registry->m_nodes)
        if (node->info.deviceId == d.id && node->info.isSink())
            bound->registry->m_notify(node->info.object(), AudioProperty::DataSource);
}

// The port type of an active output route ("headphones", "speaker", "hdmi", …), else null.
QString PipeWireRegistry::routePort(const spa_pod* param)
{
    uint32_t direction = 0;
    const char* name = nullptr;
    const spa_pod* info = nullptr;
    if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_ParamRoute, nullptr, SPA_PARAM_ROUTE_direction, SPA_POD_Id(&direction),
            SPA_PARAM_ROUTE_name, SPA_POD_String(&name), SPA_PARAM_ROUTE_info, SPA_POD_OPT_Pod(&info))
        < 0)
        return {};
    if (direction != SPA_DIRECTION_OUTPUT)
        return {};
    // The info pod is a struct of a count followed by that many key/value string pairs; the first
    // "port.type" wins and a malformed pair ends the scan.
    if (info && spa_pod_is_struct(info)) {
        spa_pod_parser parser;
        spa_pod_frame frame;
        int32_t count = 0;
        spa_pod_parser_pod(&parser, info);
        if (spa_pod_parser_push_struct(&parser, &frame) == 0 && spa_pod_parser_get_int(&parser, &count) == 0) {
            for (int32_t i = 0; i < count; ++i) {
                const char* key = nullptr;
                const char* value = nullptr;
                if (spa_pod_parser_get_string(&parser, &key) < 0 || spa_pod_parser_get_string(&parser, &value) < 0)
                    break;
                if (key && value && std::strcmp(key, "port.type") == 0)
                    return QString::fromUtf8(value);
            }
        }
    }
    // Falls back to words in the route's name, lowercased: a route named "Analog-Output-Speaker"
    // gives "speaker". The words are tried in list order, so a name holding two of them gives the
    // earlier one.
    const QString route = name ? QString::fromUtf8(name).toLower() : QString();
    for (const char* word : {"headphones", "headset", "speaker", "hdmi"})
        if (route.contains(QLatin1String(word)))
            return QString::fromLatin1(word);
    return QStringLiteral("unknown");
}

template <typename Events, typename Object>
PipeWireProxyPtr<pw_proxy> PipeWireRegistry::bind(
    uint32_t id, const char* type, uint32_t version, const Events& events, Object* object, SpaHook& hook)
{
    // The listener is attached, and m_binds counted, only when the bind returned a proxy; the hook
    // and object must outlive the proxy's events.
    PipeWireProxyPtr<pw_proxy> proxy(static_cast<pw_proxy*>(pw_registry_bind(m_registry.get(), id, type, version, 0)));
    if (proxy) {
        pw_proxy_add_object_listener(proxy.get(), hook.get(), &events, object);
        ++m_binds;
    }
    return proxy;
}

void PipeWireRegistry::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
{
    auto* registry = static_cast<PipeWireRegistry*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
        auto d = std::make_unique<Bound<Device>>();
        d->info.id = id;
        d->registry = registry;
        d->info.api = prop(props, PW_KEY_DEVICE_API);
        static const pw_device_events events = [] {
            pw_device_events e{};
            e.version = PW_VERSION_DEVICE_EVENTS;
            e.info = &PipeWireRegistry::onDeviceInfo;
            e.param = &PipeWireRegistry::onDeviceParam;
            return e;
        }();
        // A failed bind still stores the device, with a null proxy and no listener.
        d->proxy = registry->bind(id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, events, d.get(), d->listener);
        registry->m_devices[id] = std::move(d);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        auto c = std::make_unique<Bound<Client>>();
        c->registry = registry;
        c->info = clientFrom(props);
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = &PipeWireRegistry::onClientInfo;
            return e;
        }();
        c->proxy = registry->bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, events, c.get(), c->listener);
        registry->m_clients[id] = std::move(c);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        // Only the first metadata object named "default" is bound; any later one is ignored.
        if (prop(props, PW_KEY_METADATA_NAME) == QLatin1String("default") && !registry->m_metadata) {
            static const pw_metadata_events events = {PW_VERSION_METADATA_EVENTS, &PipeWireRegistry::onMetadata};
            // The proxy's ownership passes from the returned pointer into m_metadata through
            // release.
            registry->m_metadata.reset(reinterpret_cast<pw_metadata*>(
                registry->bind(
                            id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, events, registry, registry->m_metadataListener)
                    .release()));
        }
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        // Missing link properties give node id 0. Only links out of a known stream are announced,
        // since they can change isPlayback through feedsSourcesOnly; a link whose output node is
        // not yet bound announces nothing.
        const Link link{prop(props, PW_KEY_LINK_OUTPUT_NODE).toUInt(), prop(props, PW_KEY_LINK_INPUT_NODE).toUInt()};
        registry->m_links[id] = link;
        if (const auto from = registry->m_nodes.find(link.outputNode);
            from != registry->m_nodes.end() && from->second->info.isStream())
            registry->m_notify(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
        registry->bindNode(id, props);
}

void PipeWireRegistry::bindNode(uint32_t id, const spa_dict* props)
{
    auto bound = std::make_unique<Bound<Node>>();
    bound->registry = this;
    Node& n = bound->info;
    n.id = id;
    n.mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
    n.name = prop(props, PW_KEY_NODE_NAME);
    n.description = prop(props, PW_KEY_NODE_DESCRIPTION);
    if (n.description.isEmpty())
        n.description = prop(props, PW_KEY_NODE_NICK);
    n.serial = prop(props, PW_KEY_OBJECT_SERIAL);
    n.channels = prop(props, PW_KEY_AUDIO_CHANNELS).toInt();
    n.deviceId = prop(props, PW_KEY_DEVICE_ID).toUInt();
    n.clientId = prop(props, PW_KEY_CLIENT_ID).toUInt();
    n.own = clientFrom(props);
    // Properties are read first because the filter needs the media class and name. Nodes that are
    // not sinks, sources or output streams, and this program's own capture streams, are dropped
    // unbound, so the recorder never lists or follows its own captures.
    if ((!n.isSink() && !n.isSource() && !n.isStream()) || n.name == QLatin1String(kPipeWireCaptureName))
        return;
    static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = &PipeWireRegistry::onNodeInfo;
        return e;
    }();
    bound->proxy = bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, events, bound.get(), bound->listener);
    const bool stream = n.isStream();
    m_nodes[id] = std::move(bound);
    // A new stream changes the process list; a new sink or source changes the device list.
    m_notify(RecorderHAL::kSystemObject, stream ? AudioProperty::ProcessObjectList : AudioProperty::Devices);
}

void PipeWireRegistry::onGlobalRemove(void* data, uint32_t id)
{
    auto* registry = static_cast<PipeWireRegistry*>(data);
    // Each erase is a no-op when the id belongs to another kind of object; links are handled
    // before nodes.
    registry->m_devices.erase(id);
    registry->m_clients.erase(id);
    if (const auto link = registry->m_links.find(id); link != registry->m_links.end()) {
        const auto from = registry->m_nodes.find(link->second.outputNode);
        // Read before the link is erased; a link whose output node is already gone announces
        // nothing.
        const bool fromStream = from != registry->m_nodes.end() && from->second->info.isStream();
        registry->m_links.erase(link);
        if (fromStream)
            registry->m_notify(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList);
        return;
    }
    const auto it = registry->m_nodes.find(id);
    if (it == registry->m_nodes.end())
        return;
    // Moved out first so the node's kind can be read after erasing; its proxy and listener go when
    // `gone` leaves scope, after the notification.
    std::unique_ptr<Bound<Node>> gone = std::move(it->second);
    registry->m_nodes.erase(it);
    registry->m_notify(
        RecorderHAL::kSystemObject, gone->info.isStream() ? AudioProperty::ProcessObjectList : AudioProperty::Devices);
}

int PipeWireRegistry::onMetadata(void* data, uint32_t, const char* key, const char*, const char* value)
{
    auto* registry = static_cast<PipeWireRegistry*>(data);
    // A null key gives no notification.
    if (!key)
        return 0;
    const bool sink = std::strcmp(key, "default.audio.sink") == 0;
    const bool source = std::strcmp(key, "default.audio.source") == 0;
    if (!sink && !source)
        return 0;
    // The value is JSON with a "name" field; a null value, invalid JSON or a missing field all
    // give an empty name, and PipeWireCaptureGraph::start refuses an empty default sink.
    const QString name = value ? QJsonDocument::fromJson(value).object().value(QStringLiteral("name")).toString() : QString();
    (sink ? registry->m_defaultSink : registry->m_defaultSource) = name;
    // Announced on every matching key, even when the name did not change.
    registry->m_notify(RecorderHAL::kSystemObject, sink ? AudioProperty::DefaultOutputDevice : AudioProperty::DefaultInputDevice);
    return 0;
}

}  // namespace harkwell
