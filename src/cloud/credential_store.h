#pragma once
// The system's credential store as the device key uses it: one secret, the seed text, under the
// service "Orlenta-integrator" and the account "device".
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orlenta {

inline constexpr std::string_view CREDENTIAL_SERVICE = "Orlenta-integrator";
inline constexpr std::string_view CREDENTIAL_ACCOUNT = "device";

inline constexpr std::string_view STORE_LOCKED_TEXT =
    "Klucz urzadzenia jest w zablokowanej bazie kluczy systemu. Odblokuj ja i sprobuj ponownie.";

struct StoreAnswer {
    enum class Kind {
        Found,        // `secret` holds the entry's text
        NoEntry,      // the store is there and holds no such entry, locked or not
        Unreachable,  // no store on this machine (no session bus, no service on it)
        Locked,       // the entry is there, but its keyring stayed locked (the unlock was refused)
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

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual StoreAnswer read() = 0;
    virtual Status write(std::string_view secret) = 0;
    virtual Status remove() = 0;
};

// This platform's store (the Secret Service on Linux).
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace orlenta
