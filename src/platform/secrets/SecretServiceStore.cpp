#include "platform/secrets/SecretServiceStore.h"

#include "platform/identity/Identity.h"

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QMutex>

#include <chrono>
#include <memory>

namespace harkwell {

namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";

const SecretSchema* genericPasswordSchema()
{
    static const SecretSchema schema = {
        "app.harkwell.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, TableUnref>;

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

// Each call to the Secret Service runs on a main context of its own, started by libsecret's
// asynchronous functions, so that it can be given up: a keyring waiting on its unlock prompt takes
// calls and answers none, and libsecret's synchronous functions would wait out the bus's 25-second
// time-out for each of its messages. Nothing here asks for a prompt: no collection is created, no
// item or collection is unlocked.
class BoundedCall {
public:
    explicit BoundedCall(std::chrono::milliseconds limit)
        : m_context(g_main_context_new()), m_cancellable(g_cancellable_new()), m_timer(g_timeout_source_new(guint(limit.count())))
    {
        g_main_context_push_thread_default(m_context);
        g_source_set_callback(
            m_timer,
            [](gpointer cancellable) {
                g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
                return G_SOURCE_REMOVE;
            },
            m_cancellable, nullptr);
        g_source_attach(m_timer, m_context);
    }
    ~BoundedCall()
    {
        g_source_destroy(m_timer);
        g_source_unref(m_timer);
        g_main_context_pop_thread_default(m_context);
        // What libsecret still has queued on the context (the end of a given-up call) is let run.
        while (g_main_context_iteration(m_context, FALSE)) { }
        g_main_context_unref(m_context);
        g_object_unref(m_cancellable);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    bool gaveUp() const { return g_cancellable_is_cancelled(m_cancellable); }

    // Starts one step with `start(cancellable, callback, data)` and runs the context until it ends
    // (cancelled at the limit, it ends at once); the step's result, for its _finish function.
    template <typename Start> GAsyncResult* step(Start start)
    {
        GAsyncResult* result = nullptr;
        start(m_cancellable, &BoundedCall::ended, &result);
        while (!result)
            g_main_context_iteration(m_context, TRUE);
        return result;
    }

private:
    static void ended(GObject*, GAsyncResult* result, gpointer data)
    {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
    }

    GMainContext* m_context;
    GCancellable* m_cancellable;
    GSource* m_timer;
};

SecretError failure(GError* raw, const BoundedCall& call)
{
    ErrorPtr error(raw);
    // libsecret keeps one connection to the service for the process; after the keyring daemon has
    // gone (and perhaps come back), that connection's session is dead, so the next call makes a new one.
    secret_service_disconnect();
    if (call.gaveUp() || g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)
        || g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)
        || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return SecretError{SecretError::Kind::Unavailable,
            QStringLiteral("The Secret Service did not answer within %1 seconds (a keyring waiting to be unlocked does not).")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(SecretServiceStore::kCallLimit).count()),
            true};
    const QString text = QStringLiteral("The Secret Service failed: %1").arg(QString::fromUtf8(error->message));
    // A session the service no longer knows belongs to a daemon that has since been restarted.
    gchar* remote = g_dbus_error_get_remote_error(error.get());
    const bool staleSession = remote && g_strcmp0(remote, "org.freedesktop.Secret.Error.NoSession") == 0;
    g_free(remote);
    const bool unreachable = staleSession
                             || (error->domain == G_DBUS_ERROR
                                 && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER
                                     || error->code == G_DBUS_ERROR_DISCONNECTED));
    return SecretError{unreachable ? SecretError::Kind::Unavailable : SecretError::Kind::Failed, text};
}

// The service with its session open: libsecret's one for the process, made on the first call.
std::expected<ObjectPtr<SecretService>, SecretError> openService(BoundedCall& call)
{
    ObjectPtr<GAsyncResult> result(call.step([](GCancellable* cancellable, GAsyncReadyCallback ended, gpointer data) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, ended, data);
    }));
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(result.get(), &error);
    if (!service)
        return std::unexpected(failure(error, call));
    return ObjectPtr<SecretService>(service);
}

AttributesPtr attributesOf(const QByteArray& service, const QByteArray& account)
{
    return AttributesPtr(secret_attributes_build(
        genericPasswordSchema(), "service", service.constData(), "account", account.constData(), nullptr));
}

// The items under service and account, locked ones too; nothing is unlocked, which would prompt.
std::expected<ItemsPtr, SecretError> findItems(
    BoundedCall& call, SecretService* service, GHashTable* attributes, SecretSearchFlags flags)
{
    ObjectPtr<GAsyncResult> result(call.step([&](GCancellable* cancellable, GAsyncReadyCallback ended, gpointer data) {
        secret_service_search(service, genericPasswordSchema(), attributes, flags, cancellable, ended, data);
    }));
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service, result.get(), &error);
    if (error)
        return std::unexpected(failure(error, call));
    return ItemsPtr(items);
}

SecretError locked()
{
    return SecretError{SecretError::Kind::Failed, QStringLiteral("The keyring is locked; unlock it to let harkwell use it.")};
}

bool busAnswersFor(GDBusConnection* bus, const char* method, bool listHolds)
{
    GError* error = nullptr;
    GVariant* reply
        = listHolds
              ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error)
              : g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                  g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    bool found = false;
    if (listHolds) {
        GVariantIter* names = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &names);
        while (g_variant_iter_loop(names, "&s", &name))
            found = found || g_strcmp0(name, kBusName) == 0;
        g_variant_iter_free(names);
    } else {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned;
    }
    g_variant_unref(reply);
    return found;
}

// The unique bus name of the service's current owner; empty when nobody owns it.
QByteArray currentOwner(GDBusConnection* bus)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return {};
    }
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    QByteArray name(owner);
    g_variant_unref(reply);
    return name;
}

// A keyring daemon that went and came back answers under a new bus name, which libsecret's kept
// connection does not know: one more try on a fresh connection reaches it. A call that timed out
// reached a keyring that does not answer (one waiting on its unlock prompt): asked again, it would
// only keep its caller waiting as long once more.
template <typename Operation> auto retriedOnce(Operation operation)
{
    auto result = operation();
    if (!result && result.error().kind == SecretError::Kind::Unavailable && !result.error().timedOut)
        result = operation();
    return result;
}

}  // namespace

bool SecretServiceStore::isAvailable()
{
    // Without a session bus address GIO would try to autolaunch one; a headless machine has none.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // libsecret keeps its session with the daemon it first reached; one started since (a restarted
    // keyring) knows nothing of it, so a new owner means a new connection. Process-wide: as
    // libsecret's session is, and never destroyed: a keyring thread may still ask after exit began.
    struct LastOwner {
        QMutex lock;
        QByteArray name;  // guarded by lock
    };
    static LastOwner* const last = new LastOwner;
    const QByteArray owner = currentOwner(bus);
    {
        QMutexLocker locker(&last->lock);
        if (!owner.isEmpty() && owner != last->name) {
            if (!last->name.isEmpty())
                secret_service_disconnect();
            last->name = owner;
        }
    }
    const bool available = !owner.isEmpty() || busAnswersFor(bus, "ListActivatableNames", true);
    g_object_unref(bus);
    return available;
}

std::expected<QByteArray, SecretError> SecretServiceStore::read(const QString& service, const QString& account)
{
    return retriedOnce([&] { return readOnce(service, account); });
}

std::expected<QByteArray, SecretError> SecretServiceStore::readOnce(const QString& service, const QString& account)
{
    BoundedCall call(kCallLimit);
    auto secretService = openService(call);
    if (!secretService)
        return std::unexpected(secretService.error());
    const AttributesPtr attributes = attributesOf(service.toUtf8(), account.toUtf8());
    auto items = findItems(call, secretService->get(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS);
    if (!items)
        return std::unexpected(items.error());
    if (!*items)
        return std::unexpected(SecretError{SecretError::Kind::NotFound, QStringLiteral("No secret is stored.")});
    auto* item = static_cast<SecretItem*>(items->get()->data);
    if (secret_item_get_locked(item))
        return std::unexpected(locked());
    SecretValue* value = secret_item_get_secret(item);
    if (!value)
        return std::unexpected(
            SecretError{SecretError::Kind::Failed, QStringLiteral("The Secret Service gave the item without its secret.")});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    QByteArray secret(bytes, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return secret;
}

std::expected<void, SecretError> SecretServiceStore::write(
    const QString& service, const QString& account, const QByteArray& secret)
{
    return retriedOnce([&] { return writeOnce(service, account, secret); });
}

std::expected<void, SecretError> SecretServiceStore::writeOnce(
    const QString& service, const QString& account, const QByteArray& secret)
{
    BoundedCall call(kCallLimit);
    auto secretService = openService(call);
    if (!secretService)
        return std::unexpected(secretService.error());
    // Only into a default keyring that is there and open: making one, or unlocking it, would put a
    // prompt before the user that they never asked for.
    ObjectPtr<GAsyncResult> found(call.step([&](GCancellable* cancellable, GAsyncReadyCallback ended, gpointer data) {
        secret_collection_for_alias(
            secretService->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, ended, data);
    }));
    GError* error = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), &error));
    if (error)
        return std::unexpected(failure(error, call));
    if (!collection)
        return std::unexpected(
            SecretError{SecretError::Kind::Failed, QStringLiteral("The Secret Service has no default keyring.")});
    if (secret_collection_get_locked(collection.get()))
        return std::unexpected(locked());

    // What a keyring manager lists: whose item it is, then which.
    const QByteArray label = QStringLiteral("%1 (%2)").arg(QLatin1String(identity::kApplicationName), account).toUtf8();
    const AttributesPtr attributes = attributesOf(service.toUtf8(), account.toUtf8());
    SecretValue* value = secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
    // Storing under the same attributes replaces the item's secret; no second item is made.
    ObjectPtr<GAsyncResult> created(call.step([&](GCancellable* cancellable, GAsyncReadyCallback ended, gpointer data) {
        secret_item_create(collection.get(), genericPasswordSchema(), attributes.get(), label.constData(), value,
            SECRET_ITEM_CREATE_REPLACE, cancellable, ended, data);
    }));
    secret_value_unref(value);
    ObjectPtr<SecretItem> item(secret_item_create_finish(created.get(), &error));
    if (error)
        return std::unexpected(failure(error, call));
    return {};
}

std::expected<void, SecretError> SecretServiceStore::remove(const QString& service, const QString& account)
{
    return retriedOnce([&] { return removeOnce(service, account); });
}

std::expected<void, SecretError> SecretServiceStore::removeOnce(const QString& service, const QString& account)
{
    BoundedCall call(kCallLimit);
    auto secretService = openService(call);
    if (!secretService)
        return std::unexpected(secretService.error());
    const AttributesPtr attributes = attributesOf(service.toUtf8(), account.toUtf8());
    auto items = findItems(call, secretService->get(), attributes.get(), SECRET_SEARCH_ALL);
    if (!items)
        return std::unexpected(items.error());
    bool lockedLeft = false;
    for (GList* entry = items->get(); entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) {
            lockedLeft = true;  // deleting it would ask for the keyring's password
            continue;
        }
        ObjectPtr<GAsyncResult> deleted(call.step([&](GCancellable* cancellable, GAsyncReadyCallback ended, gpointer data) {
            secret_item_delete(item, cancellable, ended, data);
        }));
        GError* error = nullptr;
        if (!secret_item_delete_finish(item, deleted.get(), &error) && error)
            return std::unexpected(failure(error, call));
    }
    if (lockedLeft)
        return std::unexpected(locked());
    return {};
}

}  // namespace harkwell
