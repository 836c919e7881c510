// The credential store on Linux: a generic secret of the Secret Service (GNOME Keyring, KWallet)
// found by its "service" and "account" attributes.
#include <condition_variable>
#include <functional>
#include <libsecret/secret.h>
#include <mutex>
#include <optional>
#include <sodium.h>

#include "cloud/credential_store.h"
#include "util/threads.h"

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

StoreChange not_done(std::string why) { return {StoreChange::Kind::NotDone, std::move(why)}; }

StoreChange write_entry(const std::string& secret) {
    std::string why;
    bool absent = false;
    SecretService* service = open_service(why, absent);
    if (!service) return not_done(why);
    // Storing into the alias "default" when no keyring carries it makes the keyring ask for a
    // password for a new one, and the call waits for that answer. The key then goes to its file,
    // as on a machine without a store.
    GError* err = nullptr;
    SecretCollection* keyring = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, nullptr, &err);
    g_object_unref(service);
    if (err) return not_done(take_error(err));
    if (!keyring) return not_done("no default keyring");
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(keyring));
    g_object_unref(keyring);
    const gboolean ok = secret_password_store_sync(&schema(), path.c_str(), "Orlenta-integrator device",
                                                   secret.c_str(), nullptr, &err, "service", SERVICE.c_str(),
                                                   "account", ACCOUNT.c_str(), nullptr);
    if (!ok || err) return not_done(take_error(err));
    return {};
}

StoreChange remove_entry() {
    std::string why;
    bool absent = false;
    SecretService* service = open_service(why, absent);
    if (!service) return not_done(why);
    GError* err = nullptr;
    GList* items = search_entry(service, false, &err);
    g_object_unref(service);
    if (err) {
        free_items(items);
        return not_done(take_error(err));
    }
    StoreChange result;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            result = not_done("the keyring holding the entry is locked");
            continue;
        }
        if (!secret_item_delete_sync(item, nullptr, &err) || err) result = not_done(take_error(err));
        err = nullptr;
    }
    free_items(items);
    return result;
}

// A copy of the secret for a call that may outlive its caller; wiped when the last holder
// lets go.
struct SecretCopy {
    std::string text;
    explicit SecretCopy(std::string_view s) : text(s) {}
    ~SecretCopy() { sodium_memzero(text.data(), text.size()); }
};

// The calls of one store, one at a time. Each runs on a thread of its own and its caller waits
// for it at most the limit. A call is never cancelled: dismissing an unlock prompt that is on
// screen aborts GNOME Keyring 42, and a libsecret call cancelled then can hang for good. So a
// call given up on stays with its prompt, which the person can still answer; until it ends,
// further calls give up at once instead of putting up a second prompt.
class CallLine {
public:
    explicit CallLine(std::chrono::milliseconds limit) : limit_(limit) {}

    // The call's result, or nothing when none came in time (or no thread could be started).
    template <class T>
    std::optional<T> run(std::function<T()> call) {
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        auto line = line_;
        std::unique_lock lock(line->mu);
        // Another caller may be waiting for its own call: this one waits behind it, but not
        // for a call that its caller has given up on.
        line->cv.wait_until(lock, deadline, [&] { return !line->busy || line->abandoned; });
        if (line->busy) return std::nullopt;
        struct Outcome {
            bool done = false;
            std::optional<T> value;
        };
        auto outcome = std::make_shared<Outcome>();
        line->busy = true;
        line->abandoned = false;
        auto started = spawn_detached(2 * MIB, "secret-service", [line, outcome, call] {
            std::optional<T> value;
            try {
                value = call();
            } catch (...) {
                // Counted as no answer.
            }
            std::lock_guard done(line->mu);
            outcome->value = std::move(value);
            outcome->done = true;
            line->busy = false;
            line->cv.notify_all();
        });
        if (!started) {
            line->busy = false;
            return std::nullopt;
        }
        if (!line->cv.wait_until(lock, deadline, [&] { return outcome->done; })) {
            line->abandoned = true;
            line->cv.notify_all();
            return std::nullopt;
        }
        return std::move(outcome->value);
    }

private:
    struct Line {
        std::mutex mu;
        std::condition_variable cv;
        bool busy = false;
        bool abandoned = false;
    };
    std::chrono::milliseconds limit_;
    std::shared_ptr<Line> line_ = std::make_shared<Line>();
};

StoreChange no_answer() { return {StoreChange::Kind::NoAnswer, {}}; }

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds limit) : calls_(limit) {}

    StoreAnswer read() override {
        if (auto a = calls_.run<StoreAnswer>(read_entry)) return std::move(*a);
        StoreAnswer a;
        a.kind = StoreAnswer::Kind::NoAnswer;
        return a;
    }

    StoreChange write(std::string_view secret) override {
        auto copy = std::make_shared<SecretCopy>(secret);
        return calls_.run<StoreChange>([copy] { return write_entry(copy->text); }).value_or(no_answer());
    }

    StoreChange remove() override { return calls_.run<StoreChange>(remove_entry).value_or(no_answer()); }

private:
    CallLine calls_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds answer_limit) {
    return std::make_shared<SecretServiceStore>(answer_limit);
}

}  // namespace orlenta
