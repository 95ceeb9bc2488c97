#include "platform/posix/secret_service_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace wrenfold::platform {
namespace {

// The attribute names python-keyring and secret-tool users know; the schema name is not
// matched, so items stored by other tools under the same attributes are found as well.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct ErrorDeleter {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// State of one asynchronous call, shared between the waiting thread and the callback: when a
// call is abandoned the callback may still come later and must find it alive.
struct Call {
    GMainContext* context = nullptr;
    GCancellable* cancellable = nullptr;
    bool done = false;
    bool timed_out = false;
    bool abandoned = false;
    gchar* password = nullptr;  // lookup result, owned until secret_password_free
    gboolean stored = FALSE;
    bool found = false;  // search result: at least one matching item, locked or not
    ErrorPtr error;

    Call() : context(g_main_context_new()), cancellable(g_cancellable_new()) {}
    ~Call() {
        if (password) secret_password_free(password);
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }
};
using CallRef = std::shared_ptr<Call>;

// The session bus is only looked for where it really is: with no address and no
// $XDG_RUNTIME_DIR/bus, GLib would try to autolaunch a bus on the X display, which then
// starts a keyring that prompts on a screen nobody sees.
bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// "No store" is a bus that cannot be reached or a bus without a Secret Service; everything
// else (a locked or missing collection, a refused prompt, a time-out) is a store that failed.
CredentialStatus classify(const GError* error, bool timed_out) {
    if (timed_out) return CredentialStatus::FAILED;
    if (error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT) {
            return CredentialStatus::FAILED;
        }
        return CredentialStatus::UNAVAILABLE;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return CredentialStatus::UNAVAILABLE;
            default:
                break;
        }
    }
    return CredentialStatus::FAILED;
}

std::string describe(const GError* error, bool timed_out, std::chrono::milliseconds timeout) {
    if (timed_out) {
        return "Secret Service did not answer within " + std::to_string(timeout.count()) + " ms";
    }
    std::string text = "Secret Service: ";
    text += error->message ? error->message : "unknown error";
    text += " (";
    text += g_quark_to_string(error->domain);
    text += " ";
    text += std::to_string(error->code);
    text += ")";
    return text;
}

gboolean on_timeout(gpointer data) {
    auto* call = static_cast<Call*>(data);
    if (!call->timed_out) {
        call->timed_out = true;
        g_cancellable_cancel(call->cancellable);
    } else {
        call->abandoned = true;  // not even the cancellation came back
    }
    return G_SOURCE_CONTINUE;
}

void on_lookup_done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
    Call& call = **ref;
    GError* error = nullptr;
    call.password = secret_password_lookup_finish(result, &error);
    call.error.reset(error);
    call.done = true;
}

void on_store_done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
    Call& call = **ref;
    GError* error = nullptr;
    call.stored = secret_password_store_finish(result, &error);
    call.error.reset(error);
    call.done = true;
}

void on_search_done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
    Call& call = **ref;
    GError* error = nullptr;
    GList* items = secret_service_search_finish(nullptr, result, &error);
    call.found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    call.error.reset(error);
    call.done = true;
}

struct HashTableDeleter {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableDeleter>;

// libsecret's shared service connection is process-wide, so calls are made one at a time.
std::mutex& libsecret_mutex() {
    static std::mutex mutex;
    return mutex;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    CredentialResult read(std::string_view service, std::string_view username) override {
        if (!session_bus_configured()) return no_bus();
        const std::lock_guard lock(libsecret_mutex());
        const std::string s(service);
        const std::string u(username);
        CallRef call = run([&](Call& c, CallRef* ref) {
            secret_password_lookup(schema(), c.cancellable, on_lookup_done, ref, "service",
                                   s.c_str(), "username", u.c_str(), nullptr);
        });
        if (!call->done) return abandoned();
        if (call->error) {
            return {classify(call->error.get(), call->timed_out),
                    {},
                    describe(call->error.get(), call->timed_out, timeout_)};
        }
        if (call->password) return {CredentialStatus::OK, call->password, {}};
        return _absent_or_locked(s, u);
    }

    CredentialResult write(std::string_view service, std::string_view username,
                           std::string_view secret) override {
        if (!session_bus_configured()) return no_bus();
        const std::lock_guard lock(libsecret_mutex());
        const std::string s(service);
        const std::string u(username);
        const std::string label = "Password for '" + u + "' on '" + s + "'";
        std::string value(secret);
        CallRef call = run([&](Call& c, CallRef* ref) {
            secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                  c.cancellable, on_store_done, ref, "service", s.c_str(),
                                  "username", u.c_str(), nullptr);
        });
        wipe_secret(value);
        if (!call->done) return abandoned();
        if (call->error || !call->stored) {
            if (!call->error)
                return {CredentialStatus::FAILED, {}, "Secret Service refused the item"};
            return {classify(call->error.get(), call->timed_out),
                    {},
                    describe(call->error.get(), call->timed_out, timeout_)};
        }
        return {CredentialStatus::OK, {}, {}};
    }

private:
    // A lookup answers "nothing" both when there is no such item and when the item is in a
    // locked collection (an unlock prompt dismissed, or one that cannot be shown). Taking the
    // second for the first would make a new data key and lose everything stored under the old
    // one, so a search that does not unlock tells them apart.
    CredentialResult _absent_or_locked(const std::string& service, const std::string& username) {
        HashTablePtr attributes(secret_attributes_build(schema(), "service", service.c_str(),
                                                        "username", username.c_str(), nullptr));
        CallRef call = run([&](Call& c, CallRef* ref) {
            secret_service_search(nullptr, schema(), attributes.get(), SECRET_SEARCH_ALL,
                                  c.cancellable, on_search_done, ref);
        });
        if (!call->done) return abandoned();
        if (call->error) {
            return {classify(call->error.get(), call->timed_out),
                    {},
                    describe(call->error.get(), call->timed_out, timeout_)};
        }
        if (call->found) {
            return {CredentialStatus::FAILED,
                    {},
                    "Secret Service: the entry exists, but its keyring is locked"};
        }
        return {CredentialStatus::NOT_FOUND, {}, {}};
    }

    template <typename Start>
    CallRef run(Start start) {
        auto call = std::make_shared<Call>();
        g_main_context_push_thread_default(call->context);
        // The callback owns one reference, so a late callback after an abandoned wait is safe.
        start(*call, new CallRef(call));
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_.count()));
        g_source_set_callback(timer, on_timeout, call.get(), nullptr);
        g_source_attach(timer, call->context);
        while (!call->done && !call->abandoned) g_main_context_iteration(call->context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_main_context_pop_thread_default(call->context);
        // libsecret keeps one shared service connection, bound to the context it was made in;
        // drop it so the next call builds its own in its own context.
        secret_service_disconnect();
        return call;
    }

    static CredentialResult no_bus() {
        return {CredentialStatus::UNAVAILABLE,
                {},
                "No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"};
    }

    CredentialResult abandoned() const {
        return {CredentialStatus::FAILED,
                {},
                "Secret Service did not answer within " + std::to_string(timeout_.count()) + " ms"};
    }

    std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
    return std::make_unique<SecretServiceStore>(timeout);
}

std::unique_ptr<CredentialStore> make_platform_credential_store() {
    return make_secret_service_store();
}

}  // namespace wrenfold::platform
