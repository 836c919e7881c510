// The credential store on Linux: a secret of the Secret Service (GNOME Keyring, KWallet) found by
// its "service", "account" and "folder" attributes (the entry earlier versions wrote: by its schema
// name instead of a folder).
#include <libsecret/secret.h>

#include <memory>
#include <optional>

#include "cloud/credential_store.h"

namespace orlenta {

namespace {

// Matched by attributes only, so that other tools see an ordinary password entry. The folder's
// entries carry a schema name of their own (libsecret keeps it as the attribute "xdg:schema"), so
// that a tool can tell the entry earlier versions wrote, with the generic name, from them.
const SecretSchema& schema() {
    static const SecretSchema s = {"com.orlenta.tessavo-extractor.DeviceKey",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return s;
}

const std::string SERVICE(CREDENTIAL_SERVICE);
const std::string ACCOUNT(CREDENTIAL_ACCOUNT);

// How a call to the store failed: no store on this machine to talk to (only that may lead to a new
// key), a store that did not answer in time (the bus's or the library's time-out: its process
// stopped, say), or a store that is there and failed.
enum class Fault { Absent, Silent, Other };

struct Failure {
    Fault fault = Fault::Other;
    std::string text;
};

Fault fault_of(const GError* err) {
    if (!err) return Fault::Other;
    if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_TIMED_OUT) return Fault::Silent;
    if (err->domain != G_DBUS_ERROR) return Fault::Other;
    switch (err->code) {
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
            return Fault::Silent;
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            return Fault::Absent;
        default:
            return Fault::Other;
    }
}

Failure take_failure(GError* err) {
    Failure f{fault_of(err), err && err->message ? err->message : "unknown Secret Service error"};
    if (err) g_error_free(err);
    return f;
}

const char* const SECRET_SERVICE_NAME = "org.freedesktop.secrets";

// The Secret Service with a session for secrets, or why there is none. No session bus at all (none
// running, none to autolaunch) is a machine without a store. A new one for every call: libsecret's
// shared one keeps talking to the keyring process it first met, which may have left the bus.
SecretService* open_service(Failure& why) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        why = take_failure(err);
        if (why.fault != Fault::Silent) why.fault = Fault::Absent;
        return nullptr;
    }
    g_object_unref(bus);
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) why = take_failure(err);
    return service;
}

// The schema earlier versions wrote the entry without a folder under: libsecret keeps its name as
// the attribute "xdg:schema", so a search that names it finds that entry and no folder's.
const SecretSchema& old_schema() {
    static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return s;
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

bool owned_by(SecretItem* item, const StoreEntry& entry) {
    GHashTable* attrs = secret_item_get_attributes(item);
    const auto* folder = attrs ? static_cast<const gchar*>(g_hash_table_lookup(attrs, "folder")) : nullptr;
    const bool owned = entry.folder ? folder && *entry.folder == folder : !folder;
    if (attrs) g_hash_table_unref(attrs);
    return owned;
}

// The items of the entry, locked ones too, found by a search that names the entry's owner: the
// folder, or for the entry without a folder the schema it was written under. Nothing is unlocked
// or fetched by the search: a search acts on every item it matches, and another folder's entry is
// never to be unlocked or read here.
GList* find_entry(SecretService* service, const StoreEntry& entry, GError** err) {
    const SecretSchema* by = entry.folder ? &schema() : &old_schema();
    GHashTable* attrs =
        entry.folder ? secret_attributes_build(by, "service", SERVICE.c_str(), "account", ACCOUNT.c_str(), "folder",
                                               entry.folder->c_str(), nullptr)
                     : secret_attributes_build(by, "service", SERVICE.c_str(), "account", ACCOUNT.c_str(), nullptr);
    GList* found = secret_service_search_sync(service, by, attrs, SECRET_SEARCH_ALL, nullptr, err);
    g_hash_table_unref(attrs);
    // An item written by hand may match and still name another owner.
    GList* owned = nullptr;
    for (GList* l = found; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (owned_by(item, entry)) owned = g_list_prepend(owned, g_object_ref(item));
    }
    free_items(found);
    return g_list_reverse(owned);
}

// With the prompt allowed, the locked ones among the entry's items are offered to the user for
// unlocking (the keyring's own prompt, where a display is there to show it). A refusal leaves them
// locked; a keyring that does not answer, or left, is the call's failure.
std::optional<Failure> unlock_items(SecretService* service, GList* items, UnlockPrompt prompt) {
    if (prompt != UnlockPrompt::Allowed) return std::nullopt;
    GList* locked = nullptr;
    for (GList* l = items; l; l = l->next)
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) locked = g_list_prepend(locked, l->data);
    if (!locked) return std::nullopt;
    GError* err = nullptr;
    secret_service_unlock_sync(service, locked, nullptr, nullptr, &err);
    g_list_free(locked);
    if (!err) return std::nullopt;
    Failure why = take_failure(err);
    if (why.fault == Fault::Other) return std::nullopt;
    return why;
}

StoreAnswer failed_read(Failure why) {
    StoreAnswer a;
    a.kind = why.fault == Fault::Absent   ? StoreAnswer::Kind::Unreachable
             : why.fault == Fault::Silent ? StoreAnswer::Kind::NoAnswer
                                          : StoreAnswer::Kind::Failed;
    a.error = std::move(why.text);
    return a;
}

StoreAnswer read_entry(const StoreEntry& entry, UnlockPrompt prompt) {
    Failure why;
    SecretService* service = open_service(why);
    if (!service) return failed_read(std::move(why));
    // Released after the items, which do not hold it.
    std::unique_ptr<SecretService, decltype(&g_object_unref)> keep(service, &g_object_unref);
    GError* err = nullptr;
    std::unique_ptr<GList, decltype(&free_items)> items(find_entry(service, entry, &err), &free_items);
    if (err) return failed_read(take_failure(err));
    if (auto failed = unlock_items(service, items.get(), prompt)) return failed_read(std::move(*failed));
    // Only the entry's own items that are open have their secret fetched.
    GList* open = nullptr;
    for (GList* l = items.get(); l; l = l->next)
        if (!secret_item_get_locked(static_cast<SecretItem*>(l->data))) open = g_list_prepend(open, l->data);
    const bool loaded = !open || secret_item_load_secrets_sync(open, nullptr, &err);
    g_list_free(open);
    if (!loaded || err) return failed_read(take_failure(err));
    StoreAnswer a;
    // A locked keyring answers a plain lookup as if it held nothing; only an answer that saw
    // every item, locked ones included, may tell that there is no entry.
    bool locked = false, unreadable = false;
    for (GList* l = items.get(); l; l = l->next) {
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
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        if (a.kind != StoreAnswer::Kind::Found) {
            a.kind = StoreAnswer::Kind::Found;
            a.secret.assign(text, length);
        }
        secret_value_unref(value);  // wipes the library's copy
    }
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

StoreChange not_done(std::string why) { return {StoreChange::Kind::NotDone, std::move(why)}; }

// A store that did not answer in time may still carry the change out.
StoreChange not_done(Failure why) {
    return {why.fault == Fault::Silent ? StoreChange::Kind::NoAnswer : StoreChange::Kind::NotDone, std::move(why.text)};
}

StoreChange not_done(GError* err) { return not_done(take_failure(err)); }

StoreChange write_entry(const StoreEntry& entry, const std::string& secret, UnlockPrompt prompt) {
    // The entry without a folder is the one earlier versions wrote; this one writes a folder's.
    if (!entry.folder) return not_done("the entry without a folder is never written");
    Failure why;
    SecretService* service = open_service(why);
    if (!service) return not_done(std::move(why));
    // Storing into the alias "default" when no keyring carries it makes the keyring ask for a
    // password for a new one, and the call waits for that answer. The key then goes to its file,
    // as on a machine without a store.
    GError* err = nullptr;
    SecretCollection* keyring = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, nullptr, &err);
    if (err || !keyring) {
        g_object_unref(service);
        return err ? not_done(err) : not_done("no default keyring");
    }
    // Storing into a locked keyring puts up its unlock prompt.
    if (prompt == UnlockPrompt::Withheld && secret_collection_get_locked(keyring)) {
        g_object_unref(keyring);
        g_object_unref(service);
        return not_done("the default keyring is locked");
    }
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(keyring));
    g_object_unref(keyring);
    GHashTable* attrs = secret_attributes_build(&schema(), "service", SERVICE.c_str(), "account", ACCOUNT.c_str(),
                                                "folder", entry.folder->c_str(), nullptr);
    SecretValue* value = secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = "Orlenta-integrator device (" + *entry.folder + ")";
    const gboolean ok = secret_service_store_sync(service, &schema(), attrs, path.c_str(), label.c_str(), value,
                                                  nullptr, &err);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(service);
    if (!ok || err) return not_done(err);
    return {};
}

StoreChange remove_entry(const StoreEntry& entry, UnlockPrompt prompt) {
    Failure why;
    SecretService* service = open_service(why);
    if (!service) return not_done(std::move(why));
    // The items do not hold the service: it must outlive their deletion.
    std::unique_ptr<SecretService, decltype(&g_object_unref)> keep(service, &g_object_unref);
    GError* err = nullptr;
    std::unique_ptr<GList, decltype(&free_items)> items(find_entry(service, entry, &err), &free_items);
    if (err) return not_done(err);
    if (!items) return {StoreChange::Kind::Done, {}, false};
    if (auto failed = unlock_items(service, items.get(), prompt)) return not_done(std::move(*failed));
    StoreChange result;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            result = not_done("the keyring holding the entry is locked");
            continue;
        }
        if (!secret_item_delete_sync(item, nullptr, &err) || err) result = not_done(err);
        err = nullptr;
    }
    return result;
}

// The unique name of the process that owns the Secret Service's name on the session bus, empty
// while none does; nothing when the bus does not tell within a few seconds.
std::optional<std::string> service_owner() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", SECRET_SERVICE_NAME), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
        const bool nobody = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_clear_error(&err);
        if (nobody) return std::string();
        return std::nullopt;
    }
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string name(owner ? owner : "");
    g_variant_unref(reply);
    return name;
}

class SecretServiceStore final : public CredentialStore {
public:
    StoreAnswer read(const StoreEntry& entry, UnlockPrompt prompt) override { return read_entry(entry, prompt); }
    StoreChange write(const StoreEntry& entry, std::string_view secret, UnlockPrompt prompt) override {
        return write_entry(entry, std::string(secret), prompt);
    }
    StoreChange remove(const StoreEntry& entry, UnlockPrompt prompt) override { return remove_entry(entry, prompt); }
    std::optional<std::string> server() override { return service_owner(); }
};

}  // namespace

std::shared_ptr<CredentialStore> unbounded_system_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace orlenta
