#include "support/cloud_env.h"

namespace orlenta::test {

void FakeCredentialStore::wait_while_hung() {
    ++calls;
    std::unique_lock lock(gate_mu_);
    gate_.wait(lock, [&] { return !hang; });
}

void FakeCredentialStore::release() {
    {
        std::lock_guard lock(gate_mu_);
        hang = false;
    }
    gate_.notify_all();
}

void FakeCredentialStore::count_prompt(UnlockPrompt prompt) {
    if (prompt == UnlockPrompt::Allowed && (locked || no_answer || hang)) ++prompts;
}

StoreAnswer FakeCredentialStore::read(UnlockPrompt prompt) {
    ++reads;
    count_prompt(prompt);
    wait_while_hung();
    StoreAnswer a;
    if (unreachable) {
        a.kind = StoreAnswer::Kind::Unreachable;
        a.error = "Cannot autolaunch D-Bus without X11 $DISPLAY";
    } else if (no_answer) {
        a.kind = StoreAnswer::Kind::NoAnswer;
    } else if (read_fails) {
        a.kind = StoreAnswer::Kind::Failed;
        a.error = "Message recipient disconnected from message bus without replying";
    } else if (locked && secret()) {
        a.kind = StoreAnswer::Kind::Locked;
    } else if (auto s = secret()) {
        a.kind = StoreAnswer::Kind::Found;
        a.secret = *s;
    }
    return a;
}

StoreChange FakeCredentialStore::write(std::string_view s, UnlockPrompt prompt) {
    count_prompt(prompt);
    wait_while_hung();
    if (no_answer) return {StoreChange::Kind::NoAnswer, {}};
    if (unreachable || refuse_writes || locked) return {StoreChange::Kind::NotDone, "refused"};
    ++writes;
    set_secret(std::string(s));
    return {};
}

StoreChange FakeCredentialStore::remove(UnlockPrompt prompt) {
    count_prompt(prompt);
    wait_while_hung();
    if (no_answer) return {StoreChange::Kind::NoAnswer, {}};
    if (unreachable || locked) return {StoreChange::Kind::NotDone, "refused"};
    ++removes;
    set_secret(std::nullopt);
    return {};
}

std::optional<std::string> FakeCredentialStore::secret() const {
    std::lock_guard lock(mu_);
    return secret_;
}

void FakeCredentialStore::set_secret(std::optional<std::string> s) {
    std::lock_guard lock(mu_);
    secret_ = std::move(s);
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
