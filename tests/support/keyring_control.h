#pragma once
// The private keyring of tests/support/with_secret_service.sh, handled as its owner would:
// locking and unlocking the default keyring, and listing the keyrings there are; and a session
// bus without one.
#include <string>
#include <sys/types.h>
#include <string_view>
#include <vector>

#include "cloud/credential_store.h"
#include "host/app_handle.h"
#include "support/fake_app.h"
#include "util/result.h"

namespace orlenta::test {

// Whether this process runs under with_secret_service.sh with that setup ("login",
// "login+prompter", "none+prompter", and "+timeout" after one of them when the bus gives up on
// unanswered calls).
bool secret_service_setup_is(std::string_view setup);

// Pairs the computer of `app` with a new key kept in the keyring, as a pairing leaves it: gives
// the public key, or why not.
Result<std::string> pair_with_keyring_key(AppHandle& app);

// Writes the entry earlier versions wrote: no folder, the generic schema name.
Status write_old_style_entry(const std::string& secret);
// The secrets of this program's entries in the keyring, each as "FOLDER=SECRET" ("=SECRET" for the
// old entry without a folder), sorted.
Result<std::vector<std::string>> device_key_entries();

// The object path of the keyring item that holds the entry (found without unlocking or reading
// it), or why there is none.
Result<std::string> keyring_item_path(const StoreEntry& entry);

// The method calls made on the session bus while it lives, as dbus-monitor prints them: what a
// test's own process asked the keyring for. Every call made before calls() is in its answer.
class BusMonitor {
public:
    BusMonitor();
    ~BusMonitor();
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // Empty once it sees the bus; else why not.
    const std::string& error() const { return error_; }
    // Each call seen so far: its header line and its arguments.
    std::vector<std::string> calls();

private:
    // Makes a call of its own that names a new mark, and waits until it is seen.
    bool mark();

    TempDir dir_;
    pid_t pid_ = -1;
    int marks_ = 0;
    std::string error_;
};

// The keyring daemon serving the Secret Service ends and a new one takes the bus, with the login
// keyring unlocked, as when the desktop's keyring is started again: gives once it owns the name.
Status replace_keyring_daemon();

Status lock_default_keyring();
// With the keyring's password, as a login does: no prompt.
Status unlock_default_keyring();
Result<std::vector<std::string>> keyring_paths();

// The process of the keyring that serves the Secret Service on the session bus.
Result<pid_t> secret_service_pid();

// The keyring's process stopped (SIGSTOP), as one that does not answer: calls to it get no reply
// (until the session bus gives up on them, after its reply time limit). Continued when resumed or
// dropped.
class StoppedKeyring {
public:
    StoppedKeyring();
    ~StoppedKeyring() { resume(); }
    StoppedKeyring(const StoppedKeyring&) = delete;
    StoppedKeyring& operator=(const StoppedKeyring&) = delete;

    // Empty when stopped; else why not.
    const std::string& error() const { return error_; }
    void resume();

private:
    pid_t pid_ = -1;
    std::string error_;
};

// A session bus of its own with nothing on it and nothing it could start: a desktop session
// before its keyring is up. Stopped when dropped.
class BareSessionBus {
public:
    BareSessionBus();
    ~BareSessionBus();
    BareSessionBus(const BareSessionBus&) = delete;
    BareSessionBus& operator=(const BareSessionBus&) = delete;

    // Whether the bus listens (dbus-daemon started and made its socket).
    bool listening() const { return listening_; }
    // Its address, for DBUS_SESSION_BUS_ADDRESS.
    std::string address() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace orlenta::test
