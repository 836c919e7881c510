#pragma once
// Test doubles for what the cloud connector takes from the machine: a credential store that can
// be told to fail in each way a real one does, a clock the test moves, and a scope that puts
// them in place and restores the process-wide state afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/cloud_platform.h"
#include "cloud/cloud_state.h"
#include "support/fake_clock.h"

namespace orlenta::test {

class FakeCredentialStore : public CredentialStore {
public:
    using CredentialStore::read;
    using CredentialStore::remove;
    using CredentialStore::write;
    StoreAnswer read(const StoreEntry& entry, UnlockPrompt prompt) override;
    StoreChange write(const StoreEntry& entry, std::string_view secret, UnlockPrompt prompt) override;
    StoreChange remove(const StoreEntry& entry, UnlockPrompt prompt) override;
    std::optional<std::string> server() override;

    // One entry, whatever the folder: the secret() below.
    std::optional<std::string> secret() const;
    void set_secret(std::optional<std::string> s);

    // Told apart, as the keyring does: one entry for each folder, and the old one without a folder.
    // With one entry only, the entry without a folder is never there.
    void keep_entries_by_folder() { by_folder_ = true; }
    std::optional<std::string> secret_of(const std::string& folder) const;
    std::optional<std::string> old_secret() const;
    void set_old_secret(std::optional<std::string> s);

    // What server() answers; nothing (the default) where that is not known.
    void set_server(std::optional<std::string> name);

    std::atomic<bool> unreachable{false};  // as a machine without a Secret Service
    std::atomic<bool> locked{false};       // the keyring stays locked: its unlock was refused
    std::atomic<bool> no_answer{false};    // an unlock prompt that nobody answers
    std::atomic<bool> read_fails{false};   // there, but a read fails
    std::atomic<bool> refuse_writes{false};
    // Every call waits until release(): a prompt nobody answers, a keyring process that is stopped.
    std::atomic<bool> hang{false};
    std::atomic<int> reads{0}, writes{0}, removes{0};
    std::atomic<int> calls{0};  // every call, counted as it begins
    std::atomic<int> server_asks{0};  // every server() asked
    // server() waits until release(): a session bus that does not answer who owns the keyring's name.
    std::atomic<bool> server_hangs{false};
    // Unlock prompts put up: calls allowed to prompt while the keyring is locked (and holds the
    // entry asked for, or is written to) or does not answer.
    std::atomic<int> prompts{0};
    std::atomic<int> old_reads{0};  // reads of the entry without a folder

    // Lets the calls that hang go on (and later ones not hang).
    void release();
    // Later calls do not hang; those that hang now go on hanging until release(): calls to a
    // keyring process that left the bus under them.
    void hang_no_more() { hang = false; }

private:
    void wait_while_hung();
    void wait_while(const std::atomic<bool>& hung);
    void count_prompt(UnlockPrompt prompt, bool entry_there);
    std::optional<std::string> entry_secret(const StoreEntry& entry) const;

    mutable std::mutex mu_;
    std::optional<std::string> secret_;
    bool by_folder_ = false;
    std::map<std::string, std::string> by_folder_secrets_;
    std::optional<std::string> old_secret_;
    std::optional<std::string> server_;
    std::mutex gate_mu_;
    std::condition_variable gate_;
    int releases_ = 0;
};

// Puts a fake store and a fake clock in place for one test (its wall time stays the system's,
// which the fake cloud checks signed times against); the cloud state starts empty and everything
// is restored at the end.
class CloudTestScope {
public:
    CloudTestScope();
    ~CloudTestScope();
    CloudTestScope(const CloudTestScope&) = delete;
    CloudTestScope& operator=(const CloudTestScope&) = delete;

    std::shared_ptr<FakeCredentialStore> store;
    FakeClock clock;
    void advance(std::chrono::seconds s) { clock.advance(s); }

private:
    CloudPlatform saved_;
};

void reset_cloud_state();

// A seed text of 32 bytes of `fill`, and the public key a seed text gives: keys a test can tell
// apart at a glance.
std::string seed_text(char fill);
std::string public_key_of(const std::string& seed_text);

}  // namespace orlenta::test
