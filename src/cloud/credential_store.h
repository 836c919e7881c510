#pragma once
// The system's credential store as the device key uses it: one secret, the seed text, under the
// service "Orlenta-integrator" and the account "device", one entry for each settings folder.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

inline constexpr std::string_view CREDENTIAL_SERVICE = "Orlenta-integrator";
inline constexpr std::string_view CREDENTIAL_ACCOUNT = "device";
// The attribute that names the settings folder an entry belongs to: each folder is a copy of the
// program of its own, paired on its own. Earlier versions wrote one entry without it.
inline constexpr std::string_view CREDENTIAL_FOLDER = "folder";

// Which entry a call is about: a settings folder's own, or the one without a folder that earlier
// versions wrote. A call asks the keyring for that entry alone (its owner in the search itself):
// another folder's entry is never unlocked, read or removed by it.
struct StoreEntry {
    // The settings folder, resolved; none for the entry without a folder, which is read and
    // removed but never written.
    std::optional<std::string> folder;
};

inline const StoreEntry OLD_STORE_ENTRY{};

// How long a call waits for the store. Its unlock prompt may be open meanwhile: long enough for
// a person to notice it and type the password, short enough that a page never waits for good.
inline constexpr std::chrono::milliseconds STORE_ANSWER_LIMIT = std::chrono::seconds(60);
// How long a call made for a command that needs no key of its own (see ShortKeyringWait) waits
// for the store: a healthy keyring answers in milliseconds.
inline constexpr std::chrono::milliseconds STORE_SHORT_ANSWER_LIMIT = std::chrono::seconds(3);
// How often a store that stopped answering is asked again in the background.
inline constexpr std::chrono::milliseconds STORE_RETRY_INTERVAL = std::chrono::seconds(5);
// How soon after an unlock prompt that got no password another one may be put up: by the
// program's own calls (its job loop, its heartbeat), and by a call a person asked for at a page.
// Sooner, a locked entry answers at once, and the person is not kept behind one modal prompt
// after another.
inline constexpr std::chrono::milliseconds STORE_PROGRAM_PROMPT_INTERVAL = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds STORE_PERSON_PROMPT_INTERVAL = std::chrono::minutes(1);

inline constexpr std::string_view STORE_LOCKED_TEXT =
    "Klucz urzadzenia jest w zablokowanej bazie kluczy systemu. Odblokuj ja i sprobuj ponownie.";
// The program asks a keyring that did not answer again by itself, and uses it as soon as it does.
inline constexpr std::string_view STORE_NO_ANSWER_TEXT =
    "Baza kluczy systemu nie odpowiedziala na czas. Program pyta ja ponownie sam i uzyje klucza, gdy tylko "
    "odpowie. Jesli prosi o haslo, odblokuj ja.";
// The paired key may be in a store that is not there yet: started before the desktop's keyring,
// or with the address of a session bus that is gone. Every later call asks for it again.
inline constexpr std::string_view STORE_UNREACHABLE_TEXT =
    "Baza kluczy systemu jest niedostepna. Program sprobuje ponownie sam i uzyje klucza, gdy tylko baza "
    "bedzie dostepna.";

struct StoreAnswer {
    enum class Kind {
        Found,        // `secret` holds the entry's text
        NoEntry,      // the store is there and holds no such entry, locked or not
        Unreachable,  // no store to talk to (no session bus, no service on it): none, or not yet
        Locked,       // the entry is there, but its keyring stayed locked (the unlock was refused)
        NoAnswer,     // the store gave no answer within its limit (an unlock prompt nobody answers, a
                      // keyring process that does not run), or is known not to answer yet
        Failed,       // the store is there but could not answer; `error` says why
    };
    Kind kind = Kind::NoEntry;
    std::string secret;
    std::string error;

    StoreAnswer() = default;
    StoreAnswer(const StoreAnswer&) = delete;
    StoreAnswer& operator=(const StoreAnswer&) = delete;
    StoreAnswer(StoreAnswer&&) = default;
    StoreAnswer& operator=(StoreAnswer&&) = default;
    ~StoreAnswer();  // wipes the secret
};

// How a write or a removal ended.
struct StoreChange {
    enum class Kind {
        Done,
        NotDone,   // no store, no default keyring, a locked one or a refusal; `error` says why
        NoAnswer,  // no answer within the store's limit; it may still be carried out later
    };
    Kind kind = Kind::Done;
    std::string error;
    // Whether a Done change met the keyring open (or unlocked for it): a removal with nothing to
    // remove says nothing of that.
    bool keyring_open = true;
};

// Whether a call may put up the keyring's unlock prompt. Withheld, an entry in a locked keyring
// answers Locked, and a write or a removal there NotDone, without asking anybody.
enum class UnlockPrompt { Allowed, Withheld };

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual StoreAnswer read(const StoreEntry& entry, UnlockPrompt prompt) = 0;
    // Keeps the secret as the folder's entry in the default keyring; never creates a keyring.
    virtual StoreChange write(const StoreEntry& entry, std::string_view secret, UnlockPrompt prompt) = 0;
    virtual StoreChange remove(const StoreEntry& entry, UnlockPrompt prompt) = 0;
    // Who answers the calls now: a name that changes when the store's process is replaced (another
    // keyring daemon took over the bus), empty while nobody does; nothing where that is not known.
    virtual std::optional<std::string> server() { return std::nullopt; }

    StoreAnswer read(const StoreEntry& entry) { return read(entry, UnlockPrompt::Allowed); }
    StoreChange write(const StoreEntry& entry, std::string_view secret) {
        return write(entry, secret, UnlockPrompt::Allowed);
    }
    StoreChange remove(const StoreEntry& entry) { return remove(entry, UnlockPrompt::Allowed); }
};

// Marks the calls made on this thread while it lives as asked for by a person at a page: they may
// put the unlock prompt up again sooner than the program's own calls.
class PersonAsking {
public:
    PersonAsking();
    ~PersonAsking();
    PersonAsking(const PersonAsking&) = delete;
    PersonAsking& operator=(const PersonAsking&) = delete;

private:
    bool before_;
};

// Marks the calls made on this thread while it lives as made for a command whose work needs no
// key (saving the server address): each waits for the store at most its short limit, also behind
// a call under way (an unlock prompt open, say), so that the command answers at once with what it
// did. A call of its own that is not answered by then is given up on as any other.
class ShortKeyringWait {
public:
    ShortKeyringWait();
    ~ShortKeyringWait();
    ShortKeyringWait(const ShortKeyringWait&) = delete;
    ShortKeyringWait& operator=(const ShortKeyringWait&) = delete;

private:
    bool before_;
};

// Whether the calls of this thread wait only briefly (within a ShortKeyringWait).
bool keyring_wait_is_short();

struct StoreWaits {
    std::chrono::milliseconds answer_limit = STORE_ANSWER_LIMIT;
    std::chrono::milliseconds retry_interval = STORE_RETRY_INTERVAL;
    std::chrono::milliseconds program_prompt_interval = STORE_PROGRAM_PROMPT_INTERVAL;
    std::chrono::milliseconds person_prompt_interval = STORE_PERSON_PROMPT_INTERVAL;
    // The clock the prompt intervals are measured on; none is the system's.
    Clock* clock = nullptr;
    std::chrono::milliseconds short_answer_limit = STORE_SHORT_ANSWER_LIMIT;
};

// A store whose calls may wait for long (for a prompt, for a keyring process that does not run),
// made to cost its callers one wait at most: each call runs on a thread of its own, and its caller
// waits for it at most `answer_limit`, a caller that comes meanwhile only as long as that. Once a
// call went unanswered (given up on, or the store's own time-out), every call answers NoAnswer at
// once while the store is asked again in the background, every `retry_interval` after the last
// try, and calls go to the store again as soon as it answers.
//
// An unlock prompt that got no password (refused, closed, or not answered within the wait) is put
// up again no sooner than the program's interval after it for the program's own calls, nor the
// person's interval for a call a person asked for; meanwhile calls go to the store without it,
// and a locked entry answers Locked at once. Only a call that finds the keyring open (an entry
// read, a change made in it) clears that: one that finds no entry has met no lock.
//
// A call is never cancelled: dismissing an unlock prompt that is on screen aborts GNOME Keyring
// 42, and a libsecret call cancelled then can hang for good. So a call given up on stays with its
// prompt, which the person can still answer, and no second prompt is put up meanwhile. But a call
// whose store's process left (the keyring daemon replaced under its open prompt) never ends:
// once `server()` names another, or none, the call counts as ended unanswered (its late end, if
// any, changes nothing), its prompt as gone, and the store is asked again.
std::shared_ptr<CredentialStore> bounded_credential_store(std::shared_ptr<CredentialStore> store, StoreWaits waits = {});

// This platform's store (the Secret Service on Linux), its calls as they come: they may wait for
// ever.
std::shared_ptr<CredentialStore> unbounded_system_credential_store();

// This platform's store with the waits above.
std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds answer_limit = STORE_ANSWER_LIMIT,
                                                         std::chrono::milliseconds retry_interval = STORE_RETRY_INTERVAL);

}  // namespace orlenta
