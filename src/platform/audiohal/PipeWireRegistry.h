#pragma once
// A mirror of what one connection's registry tells: the audio nodes (sinks, sources and
// applications' playback streams), their clients and devices, the links between nodes, and the
// default sink and source from the "default" metadata. It answers the hardware layer's questions
// about them and reports each change through `notify`.
// Threads: its events run on PipeWire's thread loop with the loop's lock held; every other caller
// (the hardware layer, from the thread that made it) holds that lock while it asks.

#include "platform/audiohal/RecorderHAL.h"
#include "platform/audiohal/internal/PipeWireHandles.h"

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>

struct pw_metadata;
struct pw_registry;
struct spa_dict;
struct spa_pod;

namespace harkwell {

class PipeWireRegistry {
public:
    // PipeWire's ids start at 0; ours must never meet the system object's.
    static constexpr AudioObjectId kNodeOffset = 0x100;
    // Taps and aggregates the hardware layer makes itself are numbered from here.
    static constexpr AudioObjectId kOwnObjectBase = 0x4000'0000u;

    struct Client {
        qint64 pid = 0;
        QString appId;
        QString binary;
        QString appName;
    };
    struct Node {
        quint32 id = 0;
        QString mediaClass;
        QString name;
        QString description;
        QString serial;
        int channels = 0;
        quint32 clientId = 0;
        quint32 deviceId = 0;
        Client own;  // what the node's own info says of the application
        QString latency;
        quint32 periodSize = 0;
        quint32 headroom = 0;
        bool running = false;

        AudioObjectId object() const { return id + kNodeOffset; }
        bool isSink() const;
        bool isSource() const;
        bool isStream() const;
        // What stands in for an output while the session manager has none (or is not back yet
        // after a restart): nothing a user hears.
        bool isPlaceholder() const;
    };
    struct Device {
        quint32 id = 0;
        QString api;
        QString bus;
        QString formFactor;
        QString outputPort;  // the active output route's port type ("speaker", "headphones", "hdmi", …)
    };
    // A playback stream a tap captures, and the target it is captured by.
    struct TapStream {
        quint32 node = 0;
        QString target;
    };
    using Notify = std::function<void(AudioObjectId object, AudioProperty property)>;

    // Asks the core for its registry; the answers arrive on the thread loop.
    PipeWireRegistry(pw_core* core, Notify notify);
    ~PipeWireRegistry();
    PipeWireRegistry(const PipeWireRegistry&) = delete;
    PipeWireRegistry& operator=(const PipeWireRegistry&) = delete;

    // Objects bound so far: a round trip that binds none has been told everything.
    int bindCount() const { return m_binds; }

    const Node* node(AudioObjectId object) const;
    const Node* nodeNamed(const QString& name) const;
    const Device* device(quint32 id) const;
    // A sink or a source of that name, else none.
    AudioObjectId deviceObject(const QString& name) const;
    const QString& defaultSink() const { return m_defaultSink; }
    const QString& defaultSource() const { return m_defaultSource; }

    // A native client puts its process on its client object only; a pulse client's node has it.
    Client application(const Node& node) const;
    static QString bundleIdOf(const Client& app);
    // An application's stream that plays for the user: not one that feeds a source (a virtual
    // microphone of a soundboard or a voice changer), which is the user's own voice path.
    bool isPlayback(const Node& node) const;

    // Sinks and sources, or playback streams, by object id in id order.
    QList<AudioObjectId> deviceObjects() const;
    QList<AudioObjectId> playbackObjects() const;
    // The first playback stream of that process; none when it plays nothing.
    AudioObjectId playbackOf(qint64 pid) const;
    QList<RecorderHAL::RunningApplication> runningApplications() const;
    // The playback streams among a tap's processes.
    QList<TapStream> playbackStreams(const QList<AudioObjectId>& processes) const;

private:
    // A bound object's mirror with its proxy and the hook its events come by.
    template <typename Info> struct Bound {
        Info info;
        PipeWireRegistry* registry = nullptr;
        PipeWireProxyPtr<pw_proxy> proxy;
        SpaHook listener;
        ~Bound()
        {
            listener.remove();
            proxy.reset();
        }
    };
    struct Link {
        quint32 outputNode = 0;  // whose output feeds
        quint32 inputNode = 0;   // this node's input
    };

    static Client clientFrom(const spa_dict* props);
    static QString routePort(const spa_pod* param);
    bool feedsSourcesOnly(const Node& node) const;
    void bindNode(uint32_t id, const spa_dict* props);
    template <typename Events, typename Object>
    PipeWireProxyPtr<pw_proxy> bind(
        uint32_t id, const char* type, uint32_t version, const Events& events, Object* object, SpaHook& hook);

    static void onGlobal(
        void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onClientInfo(void* data, const pw_client_info* info);
    static void onDeviceInfo(void* data, const pw_device_info* info);
    static void onDeviceParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next, const spa_pod* param);
    static int onMetadata(void* data, uint32_t subject, const char* key, const char* type, const char* value);

    Notify m_notify;
    PipeWireProxyPtr<pw_registry> m_registry;
    SpaHook m_registryListener;
    PipeWireProxyPtr<pw_metadata> m_metadata;
    SpaHook m_metadataListener;
    int m_binds = 0;
    std::map<quint32, std::unique_ptr<Bound<Node>>> m_nodes;
    std::map<quint32, std::unique_ptr<Bound<Client>>> m_clients;
    std::map<quint32, std::unique_ptr<Bound<Device>>> m_devices;
    std::map<quint32, Link> m_links;
    QString m_defaultSink;
    QString m_defaultSource;
};

}  // namespace harkwell
