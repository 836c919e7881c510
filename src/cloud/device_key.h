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

// The device key from the credential store, else from device.key; a new one only when the store
// positively holds no entry (or there is none) and no device.key is there that cannot be read.
Result<DeviceKey> load_device_key(AppHandle& app);

// Removes the seed from the credential store and device.key; failures are ignored.
void delete_device_key(AppHandle& app);

std::string machine_name();
std::string os_text();
std::string app_version();
std::string device_fingerprint();

}  // namespace orlenta
