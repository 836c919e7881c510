// The credential store on Linux: a generic secret of the Secret Service (GNOME Keyring, KWallet)
// found by its "service" and "account" attributes.
#include <cstring>
#include <libsecret/secret.h>
#include <sodium.h>

#include "cloud/credential_store.h"

namespace orlenta {

namespace {

const SecretSchema& schema() {
    // The generic schema, matched by attributes only, so that other tools see an ordinary
    // password entry.
    static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return s;
}

const std::string SERVICE(CREDENTIAL_SERVICE);
const std::string ACCOUNT(CREDENTIAL_ACCOUNT);

std::string take_error(GError* err) {
    std::string text = err && err->message ? err->message : "unknown Secret Service error";
    if (err) g_error_free(err);
    return text;
}

// Whether a failure means that this machine has no store to talk to, as opposed to a store that
// is there and failed: only the first may lead to a new key.
bool store_absent(const GError* err) {
    if (!err || err->domain != G_DBUS_ERROR) return false;
    switch (err->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            return true;
        default:
            return false;
    }
}

// No session bus at all (none running, none to autolaunch) is a machine without a store.
bool session_bus_reachable(std::string& why) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        why = take_error(err);
        return false;
    }
    g_object_unref(bus);
    return true;
}

// The Secret Service with a session for secrets, or the reason there is none (`absent` when
// this machine has no store at all).
SecretService* open_service(std::string& why, bool& absent) {
    absent = false;
    if (!session_bus_reachable(why)) {
        absent = true;
        return nullptr;
    }
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) {
        absent = store_absent(err);
        why = take_error(err);
    }
    return service;
}

// Every item of this program's entry, locked ones too. Locked items are offered to the user
// for unlocking (the keyring's own prompt, where a display is there to show it).
GList* search_entry(SecretService* service, bool load_secrets, GError** err) {
    GHashTable* attrs = secret_attributes_build(&schema(), "service", SERVICE.c_str(), "account", ACCOUNT.c_str(),
                                                nullptr);
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GList* items = secret_service_search_sync(service, &schema(), attrs, static_cast<SecretSearchFlags>(flags),
                                              nullptr, err);
    g_hash_table_unref(attrs);
    return items;
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

StoreAnswer read_entry() {
    StoreAnswer a;
    std::string why;
    bool absent = false;
    SecretService* service = open_service(why, absent);
    if (!service) {
        a.kind = absent ? StoreAnswer::Kind::Unreachable : StoreAnswer::Kind::Failed;
        a.error = std::move(why);
        return a;
    }
    GError* err = nullptr;
    GList* items = search_entry(service, true, &err);
    g_object_unref(service);
    if (err) {
        a.kind = store_absent(err) ? StoreAnswer::Kind::Unreachable : StoreAnswer::Kind::Failed;
        a.error = take_error(err);
        free_items(items);
        return a;
    }
    // A locked keyring answers a plain lookup as if it held nothing; only an answer that saw
    // every item, locked ones included, may tell that there is no entry.
    bool locked = false, unreadable = false;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            unreadable = true;
            continue;
        }
        if (a.kind != StoreAnswer::Kind::Found) {
            gsize length = 0;
            const gchar* text = secret_value_get(value, &length);
            a.kind = StoreAnswer::Kind::Found;
            a.secret.assign(text, length);
        }
        secret_value_unref(value);  // wipes the library's copy
    }
    free_items(items);
    if (a.kind == StoreAnswer::Kind::Found) return a;
    if (locked) {
        a.kind = StoreAnswer::Kind::Locked;
        a.error = "the keyring holding the entry is locked";
    } else if (unreadable) {
        a.kind = StoreAnswer::Kind::Failed;
        a.error = "the entry's secret could not be read";
    } else {
        a.kind = StoreAnswer::Kind::NoEntry;
    }
    return a;
}

class SecretServiceStore final : public CredentialStore {
public:
    StoreAnswer read() override { return read_entry(); }

    Status write(std::string_view secret) override {
        std::string why;
        if (!session_bus_reachable(why)) return fail(why);
        std::string copy(secret);
        GError* err = nullptr;
        const gboolean ok = secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, "Orlenta-integrator device",
                                                       copy.c_str(), nullptr, &err, "service", SERVICE.c_str(),
                                                       "account", ACCOUNT.c_str(), nullptr);
        sodium_memzero(copy.data(), copy.size());
        if (!ok || err) return fail(take_error(err));
        return {};
    }

    Status remove() override {
        std::string why;
        if (!session_bus_reachable(why)) return fail(why);
        GError* err = nullptr;
        secret_password_clear_sync(&schema(), nullptr, &err, "service", SERVICE.c_str(), "account", ACCOUNT.c_str(),
                                   nullptr);
        if (err) return fail(take_error(err));
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace orlenta
