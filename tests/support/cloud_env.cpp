#include "support/cloud_env.h"

namespace orlenta::test {

void FakeCredentialStore::wait_while_hung() {
    ++calls;
    wait_while(hang);
}

void FakeCredentialStore::wait_while(const std::atomic<bool>& hung) {
    std::unique_lock lock(gate_mu_);
    if (!hung) return;
    const int released = releases_;
    gate_.wait(lock, [&] { return releases_ != released; });
}

void FakeCredentialStore::release() {
    {
        std::lock_guard lock(gate_mu_);
        hang = false;
        server_hangs = false;
        ++releases_;
    }
    gate_.notify_all();
}

void FakeCredentialStore::count_prompt(UnlockPrompt prompt) {
    if (prompt == UnlockPrompt::Allowed && (locked || no_answer || hang)) ++prompts;
}

StoreAnswer FakeCredentialStore::read(const StoreEntry& entry, UnlockPrompt prompt) {
    ++reads;
    count_prompt(prompt);
    wait_while_hung();
    StoreAnswer a;
    std::optional<std::string> own, old;
    {
        std::lock_guard lock(mu_);
        if (!by_folder_) {
            own = secret_;
        } else {
            if (auto it = by_folder_secrets_.find(entry.folder); it != by_folder_secrets_.end()) own = it->second;
            if (entry.old_entry_too) old = old_secret_;
        }
    }
    if (unreachable) {
        a.kind = StoreAnswer::Kind::Unreachable;
        a.error = "Cannot autolaunch D-Bus without X11 $DISPLAY";
    } else if (no_answer) {
        a.kind = StoreAnswer::Kind::NoAnswer;
    } else if (read_fails) {
        a.kind = StoreAnswer::Kind::Failed;
        a.error = "Message recipient disconnected from message bus without replying";
    } else if (locked && (own || old)) {
        a.kind = StoreAnswer::Kind::Locked;
    } else {
        if (own) {
            a.kind = StoreAnswer::Kind::Found;
            a.secret = *own;
        }
        a.old_secret = std::move(old);
    }
    return a;
}

StoreChange FakeCredentialStore::write(const StoreEntry& entry, std::string_view s, UnlockPrompt prompt) {
    count_prompt(prompt);
    wait_while_hung();
    if (no_answer) return {StoreChange::Kind::NoAnswer, {}};
    if (unreachable || refuse_writes || locked) return {StoreChange::Kind::NotDone, "refused"};
    ++writes;
    std::lock_guard lock(mu_);
    if (by_folder_) by_folder_secrets_[entry.folder] = std::string(s);
    else secret_ = std::string(s);
    return {};
}

StoreChange FakeCredentialStore::remove(const StoreEntry& entry, UnlockPrompt prompt) {
    count_prompt(prompt);
    wait_while_hung();
    if (no_answer) return {StoreChange::Kind::NoAnswer, {}};
    if (unreachable || locked) return {StoreChange::Kind::NotDone, "refused"};
    ++removes;
    std::lock_guard lock(mu_);
    if (!by_folder_) {
        secret_.reset();
    } else {
        by_folder_secrets_.erase(entry.folder);
        if (entry.old_entry_too) old_secret_.reset();
    }
    return {};
}

std::optional<std::string> FakeCredentialStore::server() {
    ++server_asks;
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

void reset_cloud_state() {
    auto& cell = CLOUD_STATE();
    std::lock_guard lock(cell.mutex);
    cell.broken = false;
    cell.value = CloudState{};
}

CloudTestScope::CloudTestScope() : store(std::make_shared<FakeCredentialStore>()), saved_(cloud_platform()) {
    auto& p = cloud_platform();
    p.store = store;
    p.clock = &clock;
    reset_cloud_state();
}

CloudTestScope::~CloudTestScope() {
    cloud_platform() = saved_;
    reset_cloud_state();
}

}  // namespace orlenta::test
