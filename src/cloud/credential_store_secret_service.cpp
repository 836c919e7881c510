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

class SecretServiceStore final : public CredentialStore {
public:
    StoreAnswer read() override {
        StoreAnswer a;
        std::string why;
        if (!session_bus_reachable(why)) {
            a.kind = StoreAnswer::Kind::Unreachable;
            a.error = std::move(why);
            return a;
        }
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(&schema(), nullptr, &err, "service", SERVICE.c_str(), "account",
                                                ACCOUNT.c_str(), nullptr);
        if (err) {
            a.kind = store_absent(err) ? StoreAnswer::Kind::Unreachable : StoreAnswer::Kind::Failed;
            a.error = take_error(err);
            if (pw) secret_password_free(pw);
            return a;
        }
        if (!pw) {
            a.kind = StoreAnswer::Kind::NoEntry;
            return a;
        }
        a.kind = StoreAnswer::Kind::Found;
        a.secret.assign(pw, std::strlen(pw));
        secret_password_free(pw);  // wipes the library's copy
        return a;
    }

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
