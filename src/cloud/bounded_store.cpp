// The waits for the credential store: one bounded wait for a store that does not answer, then
// answers at once while it is asked again in the background.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sodium.h>

#include "cloud/credential_store.h"
#include "util/threads.h"

namespace orlenta {

namespace {

// A copy of the secret for a call that may outlive its caller; wiped when the last holder
// lets go.
struct SecretCopy {
    std::string text;
    explicit SecretCopy(std::string_view s) : text(s) {}
    ~SecretCopy() { sodium_memzero(text.data(), text.size()); }
};

bool answered(const StoreAnswer& a) { return a.kind != StoreAnswer::Kind::NoAnswer; }
bool answered(const StoreChange& c) { return c.kind != StoreChange::Kind::NoAnswer; }

// Whether a call that could put up the unlock prompt went without a password: the entry stayed
// locked (the prompt refused or closed) or the store did not answer (the prompt still open).
bool prompt_unanswered(const StoreAnswer& a) {
    return a.kind == StoreAnswer::Kind::Locked || a.kind == StoreAnswer::Kind::NoAnswer;
}
bool prompt_unanswered(const StoreChange& c) { return c.kind != StoreChange::Kind::Done; }

// Whether the call found the keyring open: an entry read, a change made. A call that found no
// entry met no lock and put up no prompt: it says nothing of a prompt closed before it.
bool keyring_open(const StoreAnswer& a) { return a.kind == StoreAnswer::Kind::Found; }
bool keyring_open(const StoreChange& c) { return c.kind == StoreChange::Kind::Done && c.keyring_open; }

thread_local bool person_asks = false;
thread_local bool short_wait = false;

StoreAnswer no_read_answer() {
    StoreAnswer a;
    a.kind = StoreAnswer::Kind::NoAnswer;
    return a;
}

StoreChange no_change_answer() { return {StoreChange::Kind::NoAnswer, {}}; }

// What the calls of one store share, also with the calls and the retries that outlive their
// callers.
struct Line {
    std::shared_ptr<CredentialStore> store;
    StoreWaits waits;
    std::mutex mu;
    std::condition_variable cv;
    bool answering = true;  // false from a call that went unanswered until one that is answered
    bool busy = false;      // a call is under way, its caller waiting for it or not
    std::chrono::steady_clock::time_point busy_until{};  // when the caller of that call gives up
    bool retrying = false;
    // When the last call that could put up the unlock prompt began, while no password came of it.
    std::optional<MonoTime> prompted_at;
    // The call under way: its number (a call left behind ends as another number), and who was to
    // answer it.
    std::uint64_t call = 0;
    std::optional<std::string> call_server;
    // The entry the last call was about: what a retry asks for.
    StoreEntry last_entry;

    MonoTime now() const { return (waits.clock ? *waits.clock : system_clock()).now(); }

    // Under `mu`: whether a call that wants to may put up the prompt now.
    UnlockPrompt prompt_for(UnlockPrompt wanted) const {
        if (wanted == UnlockPrompt::Withheld || !prompted_at) return wanted;
        const auto gap = person_asks ? waits.person_prompt_interval : waits.program_prompt_interval;
        return now() - *prompted_at < gap ? UnlockPrompt::Withheld : UnlockPrompt::Allowed;
    }

    // Under `mu`, which it lets go while it asks: whether call number `call`, still under way,
    // was left by the store's process that was to answer it (another took the bus, or none); such
    // a call never ends, so it is left behind then: the store counts as answering again, and the
    // prompt it put up is gone with its process.
    static bool left_behind(const std::shared_ptr<Line>& line, std::unique_lock<std::mutex>& lock, std::uint64_t call) {
        const std::optional<std::string> server = line->call_server;
        if (!server) return false;
        lock.unlock();
        std::optional<std::string> now;
        try {
            now = line->store->server();
        } catch (...) {
            // Not known: the call stays.
        }
        lock.lock();
        if (!now || *now == *server || !line->busy || line->call != call) return false;
        ++line->call;
        line->busy = false;
        line->answering = true;
        line->prompted_at.reset();
        line->cv.notify_all();
        return true;
    }

    // Under `mu`: the end of a call, answered or not.
    static void ended(const std::shared_ptr<Line>& line, bool answer) {
        line->busy = false;
        line->answering = answer;
        if (!answer && !line->retrying) retry(line);
        line->cv.notify_all();
    }

    // Under `mu`: asks the store again, after the interval, until it answers; the calls meanwhile
    // answer at once. The one thread that does it ends then.
    static void retry(const std::shared_ptr<Line>& line) {
        line->retrying = true;
        auto started = spawn_detached(2 * MIB, "keyring-retry", [line] {
            std::unique_lock lock(line->mu);
            for (;;) {
                line->cv.wait_for(lock, line->waits.retry_interval, [&] { return line->answering; });
                // A call given up on may still be under way: it is the try, unless the keyring
                // that was to answer it left.
                while (line->busy && !line->cv.wait_for(lock, line->waits.retry_interval, [&] { return !line->busy; }))
                    left_behind(line, lock, line->call);
                if (line->answering) break;
                line->busy = true;
                const std::uint64_t call = ++line->call;
                line->call_server.reset();
                const StoreEntry probe = line->last_entry;
                lock.unlock();
                bool answer = false;
                try {
                    // Asked without the prompt: the person is not kept behind one prompt after
                    // another; a keyring unlocked meanwhile gives its entry all the same.
                    answer = answered(line->store->read(probe, UnlockPrompt::Withheld));
                } catch (...) {
                    // Counted as no answer.
                }
                lock.lock();
                if (line->call == call) {
                    line->busy = false;
                    line->answering = answer;
                    line->cv.notify_all();
                }
                if (line->answering) break;
            }
            line->retrying = false;
        });
        // Without a thread to ask again, the next call does.
        if (!started) {
            line->retrying = false;
            line->answering = true;
        }
    }
};

class BoundedStore final : public CredentialStore {
public:
    BoundedStore(std::shared_ptr<CredentialStore> store, StoreWaits waits) : line_(std::make_shared<Line>()) {
        line_->store = std::move(store);
        line_->waits = waits;
    }

    StoreAnswer read(const StoreEntry& entry, UnlockPrompt prompt) override {
        auto line = line_;
        remember(entry);
        if (auto a = run<StoreAnswer>([line, entry](UnlockPrompt p) { return line->store->read(entry, p); }, prompt))
            return std::move(*a);
        return no_read_answer();
    }

    StoreChange write(const StoreEntry& entry, std::string_view secret, UnlockPrompt prompt) override {
        auto copy = std::make_shared<SecretCopy>(secret);
        auto line = line_;
        remember(entry);
        return run<StoreChange>(
                   [line, entry, copy](UnlockPrompt p) { return line->store->write(entry, copy->text, p); }, prompt)
            .value_or(no_change_answer());
    }

    StoreChange remove(const StoreEntry& entry, UnlockPrompt prompt) override {
        auto line = line_;
        remember(entry);
        return run<StoreChange>([line, entry](UnlockPrompt p) { return line->store->remove(entry, p); }, prompt)
            .value_or(no_change_answer());
    }

    std::optional<std::string> server() override { return line_->store->server(); }

private:
    void remember(const StoreEntry& entry) {
        std::lock_guard lock(line_->mu);
        line_->last_entry = entry;
    }

    // The call's result, or nothing when none came in time (or no thread could be started).
    template <class T>
    std::optional<T> run(std::function<T(UnlockPrompt)> call, UnlockPrompt wanted) {
        auto line = line_;
        std::unique_lock lock(line->mu);
        if (!line->answering) return std::nullopt;
        const auto limit =
            short_wait ? std::min(line->waits.short_answer_limit, line->waits.answer_limit) : line->waits.answer_limit;
        // Callers that come while a call is under way share its wait: they give up when its
        // caller does (one that waits only briefly, sooner, leaving the call to its caller), and
        // only an answered call lets the next one go to the store.
        line->cv.wait_until(lock, std::min(line->busy_until, std::chrono::steady_clock::now() + limit),
                            [&] { return !line->busy || !line->answering; });
        if (line->busy || !line->answering) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        struct Outcome {
            bool done = false;
            std::optional<T> value;
        };
        auto outcome = std::make_shared<Outcome>();
        line->busy = true;
        line->busy_until = deadline;
        const std::uint64_t number = ++line->call;
        line->call_server.reset();
        const UnlockPrompt prompt = line->prompt_for(wanted);
        const MonoTime began = line->now();
        auto started = spawn_detached(2 * MIB, "secret-service", [line, outcome, call, prompt, began, number] {
            // The daemon that owns the bus right before the call is the one it talks to: asked any
            // earlier (before a wait behind another call, say), a healthy call to a daemon that took
            // the bus meanwhile would be taken for one left behind.
            std::optional<std::string> server;
            try {
                server = line->store->server();
            } catch (...) {
                // Not known: the call is never taken for one left behind.
            }
            {
                std::lock_guard asked(line->mu);
                if (line->call == number) line->call_server = server;
            }
            std::optional<T> value;
            try {
                value = call(prompt);
            } catch (...) {
                // Counted as no answer.
            }
            std::lock_guard done(line->mu);
            if (line->call != number) return;  // left behind: another call may be under way now
            const bool answer = value && answered(*value);
            if (value && keyring_open(*value))
                line->prompted_at.reset();
            else if (prompt == UnlockPrompt::Allowed && (!value || prompt_unanswered(*value)))
                line->prompted_at = began;
            outcome->value = std::move(value);
            outcome->done = true;
            Line::ended(line, answer);
        });
        if (!started) {
            line->busy = false;
            line->cv.notify_all();
            return std::nullopt;
        }
        // Waited for in steps, after each of which the call may turn out to be left behind.
        for (;;) {
            const auto step = std::min(deadline, std::chrono::steady_clock::now() + line->waits.retry_interval);
            if (line->cv.wait_until(lock, step, [&] { return outcome->done || line->call != number; })) break;
            if (step == deadline) {
                // Given up on: until it ends (its prompt answered, say), the store counts as silent;
                // the retry watches whether the keyring that was to answer it is still there.
                if (prompt == UnlockPrompt::Allowed) line->prompted_at = began;
                line->answering = false;
                if (!line->retrying) Line::retry(line);
                line->cv.notify_all();
                return std::nullopt;
            }
            if (Line::left_behind(line, lock, number)) return std::nullopt;
        }
        if (!outcome->done) return std::nullopt;
        return std::move(outcome->value);
    }

    std::shared_ptr<Line> line_;
};

}  // namespace

PersonAsking::PersonAsking() : before_(person_asks) { person_asks = true; }
PersonAsking::~PersonAsking() { person_asks = before_; }

ShortKeyringWait::ShortKeyringWait() : before_(short_wait) { short_wait = true; }
ShortKeyringWait::~ShortKeyringWait() { short_wait = before_; }
bool keyring_wait_is_short() { return short_wait; }

std::shared_ptr<CredentialStore> bounded_credential_store(std::shared_ptr<CredentialStore> store, StoreWaits waits) {
    return std::make_shared<BoundedStore>(std::move(store), waits);
}

std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds answer_limit,
                                                         std::chrono::milliseconds retry_interval) {
    return bounded_credential_store(unbounded_system_credential_store(), {answer_limit, retry_interval});
}

}  // namespace orlenta
