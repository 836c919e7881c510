#pragma once
// The device's identity towards the cloud service: an Ed25519 key whose seed lives in the
// credential store or, where that cannot keep it, in device.key; and the texts that describe this
// computer in the pairing, the assertion and the heartbeat.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/credential_store.h"
#include "cloud/stored.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr std::size_t SEED_BYTES = 32;

// A 32-byte seed that wipes itself when dropped.
struct Seed {
    std::array<unsigned char, SEED_BYTES> bytes{};
    Seed() = default;
    Seed(const Seed&) = delete;
    Seed& operator=(const Seed&) = delete;
    Seed(Seed&& other) noexcept;
    Seed& operator=(Seed&& other) noexcept;
    ~Seed();
};

// The key as loaded for one operation; the secret half is wiped when the value is dropped.
struct DeviceKey {
    std::string public_key;                  // base64url without padding, 43 characters
    std::array<unsigned char, 64> signing_key{};  // seed followed by the public key
    std::string key_storage;                 // "system" or "plik"

    DeviceKey() = default;
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    DeviceKey(DeviceKey&& other) noexcept;
    DeviceKey& operator=(DeviceKey&& other) noexcept;
    ~DeviceKey();

    // The 64-byte Ed25519 signature of the message.
    std::array<unsigned char, 64> sign(std::string_view message) const;
};

std::string base64url_encode(const unsigned char* data, std::size_t size);
std::string base64url_encode(std::string_view bytes);
// Strict: no padding, nothing outside the alphabet, no stray low bits.
std::optional<std::string> base64url_decode(std::string_view text);

// The seed of a seed text: white space around it is ignored; anything else than base64url
// without padding of exactly 32 bytes gives nothing.
std::optional<Seed> decode_device_key(std::string_view text);

DeviceKey device_key_from_seed(const Seed& seed, std::string key_storage);

Result<std::filesystem::path> device_key_path(AppHandle& app);

// While paired, a key other than the one the pairing announced would sign for nobody; the way
// back is a new pairing.
inline constexpr std::string_view KEY_MISMATCH_TEXT =
    "Klucz urzadzenia nie zgadza sie z kluczem zapisanym przy parowaniu. Odlacz komputer od lecznicy i sparuj go ponownie.";
inline constexpr std::string_view KEY_MISSING_TEXT =
    "Nie ma klucza, z ktorym sparowano ten komputer. Odlacz komputer od lecznicy i sparuj go ponownie.";
inline constexpr std::string_view STORED_KEY_BAD_TEXT =
    "Plik connector.json nie zawiera poprawnego klucza publicznego urzadzenia. Odlacz komputer od lecznicy i sparuj go ponownie.";

// The settings folder as its keyring entry names it: links, "." and ".." resolved (also in the
// part that does not exist yet), so that every spelling of one folder names one entry.
std::filesystem::path resolved_settings_folder(const std::filesystem::path& folder);
// Whether it is the folder the program uses without XDG_CONFIG_HOME: the one whose entry earlier
// versions wrote without a folder.
bool is_default_settings_folder(const std::filesystem::path& folder);
// This settings folder's own entry in the credential store.
Result<StoreEntry> device_key_entry(AppHandle& app);

// Whether the computer counts as paired for its key: connector.json names a connector or holds
// a public key.
bool key_is_paired(const Stored& stored);

// The device key, from this folder's entry of the credential store, else from device.key, else from
// the entry without a folder that earlier versions wrote (the default folder's; another folder
// asks for it only while paired, and takes it only where it is its very key). The keyring is asked
// for these entries alone, never for another folder's. While `stored` is paired only
// the key whose public key is the stored one is given, wherever it is found; anything else fails
// and nothing is written. A new key is made only while not paired, when the store positively
// holds no entry (or there is none to talk to) and nothing is at device.key: a store that does
// not answer, an entry or a device.key that holds no usable key, is never replaced.
Result<DeviceKey> load_device_key(AppHandle& app, const Stored& stored);
// The same for the connector state on file.
Result<DeviceKey> load_device_key(AppHandle& app);

// While this folder is not paired, a key the service still holds as paired is one a forgotten
// pairing left (a removal that could not reach the keyring, say): a new seed replaces it where it
// is kept, so that the next pairing announces a key of its own. Only this folder's own entry (which
// names the folder) or its device.key is replaced: a key taken from the old entry without a folder
// stays there, as another copy may be paired with it, and the folder gets a key of its own in its
// own entry, which is read first. Gives the new key, or the key a call beside this one put in
// place meanwhile; fails with the store's text where the keyring does not give or take its entry.
Result<DeviceKey> replace_forgotten_device_key(AppHandle& app, const std::string& refused_public_key);

// Removes the seed from this folder's entry of the credential store and from device.key, and the
// entry without a folder where it holds the very key this folder's pairing (as connector.json
// still names it) used; failures are ignored.
void delete_device_key(AppHandle& app);

std::string machine_name();
std::string os_text();
std::string app_version();
std::string device_fingerprint();

}  // namespace orlenta
