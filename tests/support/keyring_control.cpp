/*
 * Lets tests inspect and disturb the desktop keyring and the session bus it is reached over. The
 * entry functions use libsecret on a freshly opened service, while process ids, collection paths
 * and unlocking by password go through plain D-Bus calls. Replacing or stopping the daemon starts
 * from the pid the bus reports for the secrets name. BusMonitor and BareSessionBus each run a
 * child process with its files in a directory of their own, wait until it demonstrably works, and
 * end and reap it on destruction. GLib errors become failed results through take().
 */
#define SECRET_API_SUBJECT_TO_CHANGE  // secret_service_encode_dbus_secret
#include "support/keyring_control.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "support/eventually.h"

extern char** environ;

namespace orlenta::test {

namespace {

// Frees the error after copying its text, so the caller must not use it again. A null error gives
// "unknown error".
std::string take(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return text;
}

// A service of its own, released by the caller: the library's shared one keeps talking to a
// keyring daemon that may have been replaced.
Result<SecretService*> open_service() {
    GError* err = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) return fail(take(err));
    return service;
}

// The attributes of every entry of the program's key; released by the caller.
GHashTable* key_attributes() {
    // The table has no free functions and borrows its strings: whatever is inserted must outlive
    // it.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("Orlenta-integrator"));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>("device"));
    return attrs;
}

// The service and its default keyring; both released by the caller.
Status open_default(SecretService*& service, SecretCollection*& keyring) {
    auto opened = open_service();
    if (!opened) return fail(opened.error());
    service = *opened;
    GError* err = nullptr;
    keyring = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                               &err);
    // An alias with no keyring behind it gives null without an error, hence the fixed text. The
    // service is released here, so after a failure the caller has nothing to release.
    if (!keyring) {
        g_object_unref(service);
        return fail(err ? take(err) : "no default keyring");
    }
    return {};
}

}  // namespace

// An unset variable matches no setup, not even an empty one.
bool secret_service_setup_is(std::string_view setup) {
    const char* v = std::getenv("ORLENTA_TEST_SECRET_SERVICE");
    return v && setup == v;
}

// Stores an entry with just the service and account attributes, without a folder.
// keyring_item_path looks up folderless entries by the schema name used here, so the two must
// agree.
Status write_old_style_entry(const std::string& secret) {
    static const SecretSchema generic = {"org.freedesktop.Secret.Generic",
                                         SECRET_SCHEMA_DONT_MATCH_NAME,
                                         {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                         0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* err = nullptr;
    // The attributes are name and value pairs ended by a null; without that end the call would
    // read past its arguments.
    if (!secret_password_store_sync(&generic, SECRET_COLLECTION_DEFAULT, "Orlenta-integrator device", secret.c_str(),
                                    nullptr, &err, "service", "Orlenta-integrator", "account", "device", nullptr))
        return fail(take(err));
    return {};
}

// Gives one "folder=secret" string per entry: folder "A" with secret "xyz" becomes "A=xyz", an
// entry without a folder "=xyz", and one whose secret was not loaded "A=?".
Result<std::vector<std::string>> device_key_entries() {
    auto service = open_service();
    if (!service) return fail(service.error());
    GHashTable* attrs = key_attributes();
    GError* err = nullptr;
    // SECRET_SEARCH_ALL asks for every match rather than the first, and SECRET_SEARCH_LOAD_SECRETS
    // fetches the values, which the items would otherwise lack. The attributes leave out the
    // folder, so entries of all folders match.
    GList* items = secret_service_search_sync(
        *service, nullptr, attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err);
    g_hash_table_unref(attrs);
    g_object_unref(*service);
    // A null list is also what a search without matches returns, so the error decides: no entries
    // is an empty result, not a failure.
    if (err) return fail(take(err));
    std::vector<std::string> out;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        GHashTable* a = secret_item_get_attributes(item);
        const auto* folder = static_cast<const gchar*>(g_hash_table_lookup(a, "folder"));
        SecretValue* value = secret_item_get_secret(item);
        out.push_back(std::string(folder ? folder : "") + "=" + (value ? secret_value_get_text(value) : "?"));
        if (value) secret_value_unref(value);
        g_hash_table_unref(a);
    }
    g_list_free_full(items, g_object_unref);
    // Sorted so that a test can compare the whole list whatever order the keyring returns.
    std::sort(out.begin(), out.end());
    return out;
}

// Finds the D-Bus object path of one entry without unlocking it or reading its secret.
Result<std::string> keyring_item_path(const StoreEntry& entry) {
    auto service = open_service();
    if (!service) return fail(service.error());
    GHashTable* attrs = key_attributes();
    // A search matches the attributes it is given and cannot ask for one to be absent. An entry
    // without a folder is therefore picked out by its schema name. The folder text is borrowed
    // from `entry`, which outlives the table.
    if (entry.folder)
        g_hash_table_insert(attrs, const_cast<char*>("folder"), const_cast<char*>(entry.folder->c_str()));
    else
        g_hash_table_insert(attrs, const_cast<char*>("xdg:schema"), const_cast<char*>("org.freedesktop.Secret.Generic"));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* err = nullptr;
    const gboolean found =
        secret_service_search_for_dbus_paths_sync(*service, nullptr, attrs, nullptr, &unlocked, &locked, &err);
    g_hash_table_unref(attrs);
    g_object_unref(*service);
    if (!found) return fail(take(err));
    // An unlocked match is preferred, but a locked one will do, since its path is known either
    // way. With several matches the first is taken.
    std::string path = unlocked && unlocked[0] ? unlocked[0] : locked && locked[0] ? locked[0] : "";
    g_strfreev(unlocked);
    g_strfreev(locked);
    if (path.empty()) return fail("no such entry");
    return path;
}

// Starts dbus-monitor with its output going to a file, and returns once a call made here has shown
// up in that file or the wait has run out. Without that wait, a test's first calls could go
// unrecorded.
BusMonitor::BusMonitor() {
    const auto out = dir_.path / "calls";
    char* argv[] = {const_cast<char*>("dbus-monitor"), const_cast<char*>("--session"),
                    const_cast<char*>("type='method_call'"), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "dbus-monitor", &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawnp returns the error number instead of setting errno. The pid is unspecified after
    // a failure, so it is set to -1 for the destructor and calls() to see.
    if (rc != 0) {
        pid_ = -1;
        error_ = std::strerror(rc);
        return;
    }
    // The child may still be running in this case, so `pid_` is kept and the destructor ends it.
    if (!mark()) error_ = "dbus-monitor sees no call";
}

BusMonitor::~BusMonitor() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// Makes a harmless bus call with a name not used before and waits for that name in the monitor's
// output. The monitor writes messages in the order it gets them, so calls it received before the
// mark are in the file by then.
bool BusMonitor::mark() {
    const std::string name = "orlenta-test-mark-" + std::to_string(++marks_);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    // Until the monitor is up, a mark goes unseen: it is made again.
    const bool seen = eventually(
        [&] {
            // The answer does not matter, nor does an error; the recorded call is what counts. The
            // name is searched for with its quotes, so mark 1 is not taken for mark 10.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            return file_content(dir_.path / "calls").find("\"" + name + "\"") != std::string::npos;
        },
        std::chrono::seconds(30));
    g_object_unref(bus);
    return seen;
}

// Gives each recorded method call as one string, header line first and its argument lines after
// it. The marks' own NameHasOwner calls are among them. An empty list can also mean that the
// monitor is not running or the mark was not seen.
std::vector<std::string> BusMonitor::calls() {
    std::vector<std::string> out;
    // The mark comes before the file is read, so that calls still on their way to the monitor are
    // not missed.
    if (pid_ <= 0 || !mark()) return out;
    std::istringstream text(file_content(dir_.path / "calls"));
    for (std::string line; std::getline(text, line);) {
        // A header starts a new element; an indented line joins the last one. A header followed by
        // two argument lines thus becomes one element of three lines.
        if (line.starts_with("method call ")) out.push_back(line);
        else if (!out.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) out.back() += "\n" + line;
    }
    return out;
}

// Ends the daemon that owns the secrets name and starts gnome-keyring-daemon in its place,
// unlocked with the password from the environment. Connections made to the old daemon do not carry
// over, which is why open_service makes a new one per call.
Status replace_keyring_daemon() {
    auto pid = secret_service_pid();
    if (!pid) return fail(pid.error());
    if (::kill(*pid, SIGTERM) != 0) return fail(std::strerror(errno));
    // Gone from the bus first, so that the new one is not taken for the old.
    if (!eventually([&] {
            // A failed lookup counts as gone, because the bus answers with an error when nobody
            // owns the name.
            auto now = secret_service_pid();
            return !now || *now != *pid;
        }, std::chrono::seconds(30)))
        return fail("the keyring daemon did not leave the bus");
    const char* password = std::getenv("ORLENTA_TEST_KEYRING_PASSWORD");
    if (!password) return fail("no keyring password");
    int in[2];
    if (::pipe(in) != 0) return fail(std::strerror(errno));
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--unlock"),
                    const_cast<char*>("--components=secrets"), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child reads the password from its standard input. Its copy of the write end is closed,
    // or it would hold the pipe open itself and never see the end of the input.
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_addclose(&files, in[1]);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int rc = posix_spawnp(&child, "gnome-keyring-daemon", &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(in[0]);
    // From here the parent holds just the write end. Closing it after the write marks the end of
    // the password, which is sent without a newline.
    if (rc != 0) {
        ::close(in[1]);
        return fail(std::strerror(rc));
    }
    (void)!::write(in[1], password, std::strlen(password));
    ::close(in[1]);
    // It forks its daemon and ends once that is set up.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The process started above is not the one to look for, as the daemon is its fork; owning the
    // bus name is the sign that it is ready.
    if (!eventually([&] { return secret_service_pid().has_value(); }, std::chrono::seconds(30)))
        return fail("no keyring daemon took the bus");
    return {};
}

Status lock_default_keyring() {
    SecretService* service = nullptr;
    SecretCollection* keyring = nullptr;
    if (auto st = open_default(service, keyring); !st) return st;
    // The list borrows the keyring, so g_list_free releases just the list and the keyring is
    // released on its own.
    GList* objects = g_list_append(nullptr, keyring);
    GError* err = nullptr;
    const int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
    g_list_free(objects);
    g_object_unref(keyring);
    g_object_unref(service);
    // The call returns how many objects it locked, and one was passed. Zero without an error is
    // reported as "not locked".
    if (locked != 1) return fail(err ? take(err) : "not locked");
    return {};
}

// Unlocks the default keyring without a prompt, by handing the password to an interface of
// gnome-keyring itself; another secret service need not offer it.
Status unlock_default_keyring() {
    const char* password = std::getenv("ORLENTA_TEST_KEYRING_PASSWORD");
    if (!password) return fail("no keyring password");
    SecretService* service = nullptr;
    SecretCollection* keyring = nullptr;
    if (auto st = open_default(service, keyring); !st) return st;
    SecretValue* value = secret_value_new(password, -1, "text/plain");
    // Encodes the password for the session between this client and the service, so it needs the
    // session that open_service asks for. The call below must go over the same connection, as the
    // session belongs to it.
    GVariant* master = secret_service_encode_dbus_secret(service, value);
    secret_value_unref(value);
    GError* err = nullptr;
    // The arguments are the keyring's object path and the encoded secret, a structure of session
    // path, parameters, value and content type.
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
        "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(keyring)), master), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    g_object_unref(keyring);
    g_object_unref(service);
    if (!reply) return fail(take(err));
    g_variant_unref(reply);
    return {};
}

// Reads the Collections property straight from the service, so the answer does not depend on
// anything libsecret has cached.
Result<std::vector<std::string>> keyring_paths() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return fail(take(err));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    g_object_unref(bus);
    if (!reply) return fail(take(err));
    // Properties.Get wraps its value in a variant, so the array of paths has to be unboxed first.
    // The loop's "&o" borrows each string from it; the paths are copied before the variant is
    // released.
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::vector<std::string> paths;
    GVariantIter it;
    g_variant_iter_init(&it, boxed);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&it, "&o", &path)) paths.emplace_back(path);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return paths;
}

// Asks the bus itself, not the keyring, so it works even while the daemon is stopped. It fails
// when nobody owns the secrets name, and asking does not start a service.
Result<pid_t> secret_service_pid() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return fail(take(err));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &err);
    g_object_unref(bus);
    if (!reply) return fail(take(err));
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// Freezes the daemon: it keeps its bus name but answers nothing, so callers wait rather than get
// an error.
StoppedKeyring::StoppedKeyring() {
    auto pid = secret_service_pid();
    if (!pid) {
        error_ = pid.error();
        return;
    }
    if (::kill(*pid, SIGSTOP) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    // Set after the signal succeeded, so resume() signals just a process that was stopped here.
    pid_ = *pid;
}

// May be called more than once: the pid is forgotten after the first call, so no later signal
// reaches a process that has reused it.
void StoppedKeyring::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
}

// Starts a private dbus-daemon from a configuration written here and waits for its socket. A
// failed start or a wait that runs out leaves `listening_` without a true result.
BareSessionBus::BareSessionBus() {
    const auto config = dir_.path / "bus.conf";
    // No service folders: a name nobody owns stays unknown, nothing is started for it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>session</type>\n"
                             "  <listen>unix:path=" << (dir_.path / "bus").string() << "</listen>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                             "  </policy>\n</busconfig>\n";
    // The stream above is a temporary, closed at the end of its statement, so the daemon finds a
    // complete file. The argument is a named string because argv points into it until the spawn.
    const std::string config_arg = "--config-file=" + config.string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"), const_cast<char*>(config_arg.c_str()),
                    nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // With --nofork the spawned process is the bus itself, so `pid_` is the one the destructor
    // must end.
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    // The daemon creates the socket file when it starts to listen; until then the path does not
    // exist and the check gives false.
    listening_ = eventually([&] { return std::filesystem::is_socket(dir_.path / "bus"); }, std::chrono::seconds(10));
}

BareSessionBus::~BareSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// Names the same socket as the listen element of the configuration; the two must stay in step.
std::string BareSessionBus::address() const { return "unix:path=" + (dir_.path / "bus").string(); }

// Loads the device key and saves a pairing that carries its public key, which it returns. A key
// whose storage is not "system" is an error, so that a keyring test does not go on with a key kept
// elsewhere.
Result<std::string> pair_with_keyring_key(AppHandle& app) {
    auto key = load_device_key(app);
    if (!key) return fail(key.error());
    if (key->key_storage != "system") return fail("the key went to " + key->key_storage);
    Stored paired;
    paired.connector_id = "c-1";
    paired.public_key = key->public_key;
    if (auto saved = save_stored(app, paired); !saved) return fail(saved.error());
    return key->public_key;
}

}  // namespace orlenta::test
