/*
 * Implements a credential store that fails or hangs on demand, and the scope that installs it for
 * a test. A call counts itself and any prompt, waits at the gate if told to hang, and then answers
 * according to the flags. Two mutexes keep apart the stored secrets and the gate, so a test can
 * look at the secrets while a call hangs.
 */
#include "support/cloud_env.h"

#include "cloud/device_key.h"

namespace orlenta::test {

// Counted before the wait, so a test can see that a call has begun although it hangs.
void FakeCredentialStore::wait_while_hung() {
    ++calls;
    wait_while(hang);
}

void FakeCredentialStore::wait_while(const std::atomic<bool>& hung) {
    std::unique_lock lock(gate_mu_);
    if (!hung) return;
    const int released = releases_;
    // Waits for the count of releases to change, not for the flag. A call that began at 0 goes on
    // when release() makes it 1, even if `hang` is set again at once; clearing `hang` alone does
    // not wake it.
    gate_.wait(lock, [&] { return releases_ != released; });
}

void FakeCredentialStore::release() {
    {
        // The flags and the count change under the gate's mutex, so a call cannot test them and
        // then miss the wake-up.
        std::lock_guard lock(gate_mu_);
        hang = false;
        server_hangs = false;
        ++releases_;
    }
    gate_.notify_all();
}

void FakeCredentialStore::count_prompt(UnlockPrompt prompt, bool entry_there) {
    // A locked keyring prompts only if the entry is there, while one that does not answer or hangs
    // counts a prompt either way.
    if (prompt == UnlockPrompt::Allowed && ((locked && entry_there) || no_answer || hang)) ++prompts;
}

std::optional<std::string> FakeCredentialStore::entry_secret(const StoreEntry& entry) const {
    std::lock_guard lock(mu_);
    if (!by_folder_) return entry.folder ? secret_ : std::nullopt;
    if (!entry.folder) return old_secret_;
    auto it = by_folder_secrets_.find(*entry.folder);
    if (it == by_folder_secrets_.end()) return std::nullopt;
    return it->second;
}

StoreAnswer FakeCredentialStore::read(const StoreEntry& entry, UnlockPrompt prompt) {
    ++reads;
    if (!entry.folder) ++old_reads;
    // Copied before the wait: a read that hangs gives the secret as it was when the read began,
    // but the flags as they are when it goes on.
    const std::optional<std::string> secret = entry_secret(entry);
    // A search that meets no locked item of the entry puts up no prompt.
    count_prompt(prompt, secret.has_value());
    wait_while_hung();
    StoreAnswer a;
    // The order ranks the failures: an unreachable store hides all the others, and a lock matters
    // only if there is a secret. Without one, the answer keeps its defaults.
    if (unreachable) {
        a.kind = StoreAnswer::Kind::Unreachable;
        a.error = "Cannot autolaunch D-Bus without X11 $DISPLAY";
    } else if (no_answer) {
        a.kind = StoreAnswer::Kind::NoAnswer;
    } else if (read_fails) {
        a.kind = StoreAnswer::Kind::Failed;
        a.error = "Message recipient disconnected from message bus without replying";
    } else if (locked && secret) {
        a.kind = StoreAnswer::Kind::Locked;
    } else if (secret) {
        a.kind = StoreAnswer::Kind::Found;
        a.secret = *secret;
    }
    return a;
}

StoreChange FakeCredentialStore::write(const StoreEntry& entry, std::string_view s, UnlockPrompt prompt) {
    // Storing into a locked keyring asks to unlock it.
    count_prompt(prompt, true);
    wait_while_hung();
    if (no_answer) return {StoreChange::Kind::NoAnswer, {}};
    if (!entry.folder) return {StoreChange::Kind::NotDone, "the entry without a folder is never written"};
    if (unreachable || refuse_writes || locked) return {StoreChange::Kind::NotDone, "refused"};
    // Counts the writes that store something; those refused above are left out.
    ++writes;
    std::lock_guard lock(mu_);
    if (by_folder_) by_folder_secrets_[*entry.folder] = std::string(s);
    else secret_ = std::string(s);
    return {};
}

StoreChange FakeCredentialStore::remove(const StoreEntry& entry, UnlockPrompt prompt) {
    const bool there = entry_secret(entry).has_value();
    count_prompt(prompt, there);
    wait_while_hung();
    if (no_answer) return {StoreChange::Kind::NoAnswer, {}};
    if (unreachable || (locked && there)) return {StoreChange::Kind::NotDone, "refused"};
    // Nothing to remove is a success even in a locked keyring, and is not counted in `removes`.
    if (!there) return {StoreChange::Kind::Done, {}, false};
    ++removes;
    std::lock_guard lock(mu_);
    if (!by_folder_) secret_.reset();
    else if (!entry.folder) old_secret_.reset();
    else by_folder_secrets_.erase(*entry.folder);
    return {};
}

std::optional<std::string> FakeCredentialStore::server() {
    ++server_asks;
    // Has a flag of its own but shares the gate, so one release() frees these calls too.
    wait_while(server_hangs);
    std::lock_guard lock(mu_);
    return server_;
}

void FakeCredentialStore::set_server(std::optional<std::string> name) {
    std::lock_guard lock(mu_);
    server_ = std::move(name);
}

std::optional<std::string> FakeCredentialStore::secret() const {
    std::lock_guard lock(mu_);
    return secret_;
}

void FakeCredentialStore::set_secret(std::optional<std::string> s) {
    std::lock_guard lock(mu_);
    secret_ = std::move(s);
}

std::optional<std::string> FakeCredentialStore::secret_of(const std::string& folder) const {
    std::lock_guard lock(mu_);
    auto it = by_folder_secrets_.find(folder);
    if (it == by_folder_secrets_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeCredentialStore::old_secret() const {
    std::lock_guard lock(mu_);
    return old_secret_;
}

void FakeCredentialStore::set_old_secret(std::optional<std::string> s) {
    std::lock_guard lock(mu_);
    old_secret_ = std::move(s);
}

std::string seed_text(char fill) { return base64url_encode(std::string(32, fill)); }

std::string public_key_of(const std::string& seed_text) {
    // The decoded seed is used unchecked, so the text has to be a valid one, such as seed_text()
    // gives.
    return device_key_from_seed(*decode_device_key(seed_text), "system").public_key;
}

void reset_cloud_state() {
    auto& cell = CLOUD_STATE();
    std::lock_guard lock(cell.mutex);
    cell.broken = false;
    cell.value = CloudState{};
}

// The platform is saved before the body replaces its store and clock.
CloudTestScope::CloudTestScope() : store(std::make_shared<FakeCredentialStore>()), saved_(cloud_platform()) {
    auto& p = cloud_platform();
    p.store = store;
    p.clock = &clock;
    reset_cloud_state();
}

CloudTestScope::~CloudTestScope() {
    // Put back before the members are destroyed, since the platform holds a pointer to this
    // scope's clock.
    cloud_platform() = saved_;
    reset_cloud_state();
}

}  // namespace orlenta::test
