#include "cloud/device_key.h"

#include <cstdlib>
#include <mutex>
#include <sodium.h>
#include <unistd.h>

#include "cloud/cloud_platform.h"
#include "cloud/stored.h"
#include "util/file_io.h"
#include "util/platform_dirs.h"
#include "util/text.h"
#include "util/version.h"

namespace orlenta {

namespace {

void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

// Serialises every creation and deletion of the seed, so that two first calls that overlap
// leave one seed behind and not two public keys of which only one is stored.
std::timed_mutex& device_key_lock() {
    static std::timed_mutex m;
    return m;
}

// The lock for a load. A call beside it may hold the lock for as long as the keyring's unlock
// prompt stays open: a caller that waits only briefly for the keyring waits as briefly for that,
// and gets nothing.
std::optional<std::unique_lock<std::timed_mutex>> lock_for_load() {
    std::unique_lock lock(device_key_lock(), std::defer_lock);
    if (!keyring_wait_is_short()) lock.lock();
    else if (!lock.try_lock_for(STORE_SHORT_ANSWER_LIMIT)) return std::nullopt;
    return lock;
}

// The seed text is 43 characters; white space around it is trimmed, so a file written by hand
// or by an editor still reads. Anything larger is no key file of this program.
constexpr std::size_t DEVICE_KEY_FILE_LIMIT = 64 * 1024;

}  // namespace

StoreAnswer::~StoreAnswer() {
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

Seed::Seed(Seed&& other) noexcept : bytes(other.bytes) { sodium_memzero(other.bytes.data(), other.bytes.size()); }
Seed& Seed::operator=(Seed&& other) noexcept {
    if (this != &other) {
        bytes = other.bytes;
        sodium_memzero(other.bytes.data(), other.bytes.size());
    }
    return *this;
}
Seed::~Seed() { sodium_memzero(bytes.data(), bytes.size()); }

DeviceKey::DeviceKey(DeviceKey&& other) noexcept
    : public_key(std::move(other.public_key)), signing_key(other.signing_key), key_storage(std::move(other.key_storage)) {
    sodium_memzero(other.signing_key.data(), other.signing_key.size());
}
DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
    if (this != &other) {
        public_key = std::move(other.public_key);
        signing_key = other.signing_key;
        key_storage = std::move(other.key_storage);
        sodium_memzero(other.signing_key.data(), other.signing_key.size());
    }
    return *this;
}
DeviceKey::~DeviceKey() { sodium_memzero(signing_key.data(), signing_key.size()); }

std::array<unsigned char, 64> DeviceKey::sign(std::string_view message) const {
    ensure_sodium();
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         signing_key.data());
    return sig;
}

std::string base64url_encode(const unsigned char* data, std::size_t size) {
    ensure_sodium();
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(size, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> base64url_decode(std::string_view text) {
    ensure_sodium();
    std::string out(text.size() * 3 / 4 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<Seed> decode_device_key(std::string_view text) {
    ensure_sodium();
    const std::string_view t = trim_unicode(text);
    // 43 characters carry exactly 32 bytes; checking first keeps a long text out of the decoder.
    if (t.size() != 43) return std::nullopt;
    Seed seed;
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(seed.bytes.data(), seed.bytes.size(), t.data(), t.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != t.data() + t.size() || len != SEED_BYTES)
        return std::nullopt;
    return seed;
}

static std::string seed_text(const Seed& seed) { return base64url_encode(seed.bytes.data(), seed.bytes.size()); }

DeviceKey device_key_from_seed(const Seed& seed, std::string key_storage) {
    ensure_sodium();
    DeviceKey key;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    crypto_sign_seed_keypair(pk.data(), key.signing_key.data(), seed.bytes.data());
    key.public_key = base64url_encode(pk.data(), pk.size());
    key.key_storage = std::move(key_storage);
    return key;
}

Result<std::filesystem::path> device_key_path(AppHandle& app) {
    auto dir = config_dir(app);
    if (!dir) return fail(dir.error());
    return *dir / "device.key";
}

namespace {

// What device.key gave: a seed, or nothing there, or something there that gives no usable key
// (unreadable, no regular file, a text that is no seed text).
struct FileSeed {
    std::optional<Seed> seed;
    std::optional<std::string> error;
};

FileSeed seed_from_file(const std::filesystem::path& path) {
    using std::filesystem::file_type;
    FileSeed found;
    auto refuse = [&](const std::string& why) {
        found.error = "Nie moge odczytac " + path.string() + ": " + why;
        return std::move(found);
    };
    std::error_code ec;
    const file_type type = std::filesystem::symlink_status(path, ec).type();
    if (type == file_type::not_found) return found;
    // A link is left to the reader, which never follows it. Nothing else but a regular file is
    // opened: reading a pipe would wait for a writer.
    if (!ec && type != file_type::regular && type != file_type::symlink) return refuse("not a regular file");
    auto text = read_file_bounded(path, DEVICE_KEY_FILE_LIMIT);
    if (!text) {
        if (std::filesystem::symlink_status(path, ec).type() == file_type::not_found) return found;
        return refuse(text.error());
    }
    if (utf8_lossy(*text) == *text) found.seed = decode_device_key(*text);
    sodium_memzero(text->data(), text->size());
    if (!found.seed) return refuse("the file holds no device key");
    return found;
}

bool usable_public_key(const std::string& text) {
    auto bytes = base64url_decode(text);
    return bytes && bytes->size() == crypto_sign_PUBLICKEYBYTES;
}

// Why a store that is there did not give its entry: locked, silent or failing. It may hold the
// key all the same, so nothing may be written in its place.
std::optional<std::string> unread_entry_text(const StoreAnswer& answer) {
    switch (answer.kind) {
        case StoreAnswer::Kind::Locked:
            return std::string(STORE_LOCKED_TEXT);
        case StoreAnswer::Kind::NoAnswer:
            return std::string(STORE_NO_ANSWER_TEXT);
        case StoreAnswer::Kind::Failed:
            return "Nie moge odczytac klucza: " + answer.error;
        default:
            return std::nullopt;
    }
}

// A seed drawn from the system's random source, with its text; both wiped when dropped.
struct DrawnSeed {
    Seed seed;
    std::string text;
    DrawnSeed() = default;
    DrawnSeed(DrawnSeed&&) = default;
    ~DrawnSeed() { sodium_memzero(text.data(), text.size()); }
};

Result<DrawnSeed> draw_seed() {
    DrawnSeed drawn;
    if (auto r = cloud_platform().random_bytes(drawn.seed.bytes); !r) return fail("Brak zrodla losowosci: " + r.error());
    drawn.text = seed_text(drawn.seed);
    return drawn;
}

Result<DeviceKey> keep_in_file(AppHandle& app, const DrawnSeed& drawn) {
    auto path = device_key_path(app);
    if (!path) return fail(path.error());
    if (auto w = write_file_whole(*path, drawn.text, 0600); !w) return fail("Nie moge zapisac klucza: " + w.error());
    return device_key_from_seed(drawn.seed, "plik");
}

// A new seed, kept in the folder's entry of the store or, where there is none or it does not take
// the seed, in device.key. `store_seen` tells whether the store answered that it holds no entry:
// one that was not reached is not written to, as it may have come back holding an entry meanwhile.
Result<DeviceKey> new_device_key(AppHandle& app, const StoreEntry& entry, bool store_seen) {
    auto drawn = draw_seed();
    if (!drawn) return fail(drawn.error());
    if (store_seen) {
        const StoreChange stored = cloud_platform().store->write(entry, drawn->text);
        if (stored.kind == StoreChange::Kind::Done) return device_key_from_seed(drawn->seed, "system");
        // Unanswered, the keyring's unlock prompt is still open: the person is told, and the seed
        // that the keyring may still take once unlocked is the key of the next call.
        if (stored.kind == StoreChange::Kind::NoAnswer) return fail(std::string(STORE_NO_ANSWER_TEXT));
    }
    return keep_in_file(app, *drawn);
}

}  // namespace

std::filesystem::path resolved_settings_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(folder, ec);
    return ec ? folder.lexically_normal() : resolved;
}

bool is_default_settings_folder(const std::filesystem::path& folder) {
    auto home = env_text("HOME");
    if (!home || home->empty() || folder.filename().empty()) return false;
    return resolved_settings_folder(std::filesystem::path(*home) / ".config" / folder.filename()) ==
           resolved_settings_folder(folder);
}

namespace {

// This folder's entry, and whether it is the default folder, whose the entry without a folder is.
struct FolderEntry {
    StoreEntry own;
    bool default_folder = false;
};

Result<FolderEntry> folder_entry(AppHandle& app) {
    auto dir = config_dir(app);
    if (!dir) return fail(dir.error());
    return FolderEntry{StoreEntry{resolved_settings_folder(*dir).string()}, is_default_settings_folder(*dir)};
}

// The seed of the entry without a folder, where the keyring gives one.
std::optional<Seed> old_entry_seed(const StoreAnswer& old) {
    if (old.kind != StoreAnswer::Kind::Found) return std::nullopt;
    return decode_device_key(old.secret);
}

}  // namespace

Result<StoreEntry> device_key_entry(AppHandle& app) {
    auto place = folder_entry(app);
    if (!place) return fail(place.error());
    return place->own;
}

bool key_is_paired(const Stored& stored) { return stored.connector_id || stored.public_key; }

Result<DeviceKey> load_device_key(AppHandle& app, const Stored& stored) {
    const bool paired = key_is_paired(stored);
    if (paired && !(stored.public_key && usable_public_key(*stored.public_key)))
        return fail(std::string(STORED_KEY_BAD_TEXT));
    // Unpaired, any usable key serves; paired, only the announced one.
    auto fits = [&](const DeviceKey& key) { return !paired || key.public_key == *stored.public_key; };
    bool other_key = false;

    auto place = folder_entry(app);
    if (!place) return fail(place.error());
    const auto lock = lock_for_load();
    if (!lock) return fail(std::string(STORE_NO_ANSWER_TEXT));
    auto& platform = cloud_platform();
    const StoreAnswer answer = platform.store->read(place->own);
    std::optional<Seed> own;
    if (answer.kind == StoreAnswer::Kind::Found) own = decode_device_key(answer.secret);
    const bool entry_unusable = answer.kind == StoreAnswer::Kind::Found && !own;
    if (own) {
        DeviceKey key = device_key_from_seed(*own, "system");
        if (fits(key)) return key;
        other_key = true;
    }
    auto path = device_key_path(app);
    const FileSeed file = path ? seed_from_file(*path) : FileSeed{};
    if (file.seed) {
        DeviceKey key = device_key_from_seed(*file.seed, "plik");
        if (fits(key)) return key;
        other_key = true;
    }
    // The entry earlier versions wrote without a folder is the default folder's, after what is
    // the folder's own; another folder takes it only where it is the very key that folder is
    // paired with (a copy paired by an earlier version), and asks for it only while paired. It is
    // asked for only where the keyring gave the folder's own entry or told there is none: one that
    // held that back would hold this back as well. A paired folder that finds its key there keeps
    // a copy in its own entry, so that it does not lose it with the default folder's.
    StoreAnswer old;
    if (!own && (answer.kind == StoreAnswer::Kind::NoEntry || entry_unusable) && (place->default_folder || paired)) {
        old = platform.store->read(OLD_STORE_ENTRY);
        if (auto seed = old_entry_seed(old)) {
            DeviceKey key = device_key_from_seed(*seed, "system");
            if (paired && fits(key) && answer.kind == StoreAnswer::Kind::NoEntry)
                (void)platform.store->write(place->own, old.secret, UnlockPrompt::Withheld);
            if (paired ? fits(key) : place->default_folder) return key;
        }
    }
    // A store that did not give an entry, or a key file or entry that gives no usable key, may
    // well hold the paired key: a new one would replace it and break the pairing, so this call
    // fails and a later one tries again.
    if (auto text = unread_entry_text(answer)) return fail(*text);
    if (auto text = unread_entry_text(old)) return fail(*text);
    // Not yet up, or none on this machine: unpaired, the key may go to its file.
    if (answer.kind == StoreAnswer::Kind::Unreachable && paired) return fail(std::string(STORE_UNREACHABLE_TEXT));
    if (file.error) return fail(*file.error);
    if (entry_unusable) return fail("Nie moge odczytac klucza: the keyring entry holds no device key");
    if (paired) return fail(std::string(other_key ? KEY_MISMATCH_TEXT : KEY_MISSING_TEXT));
    return new_device_key(app, place->own, answer.kind == StoreAnswer::Kind::NoEntry);
}

Result<DeviceKey> load_device_key(AppHandle& app) { return load_device_key(app, load_stored(app)); }

Result<DeviceKey> replace_forgotten_device_key(AppHandle& app, const std::string& refused_public_key) {
    auto place = folder_entry(app);
    if (!place) return fail(place.error());
    std::lock_guard lock(device_key_lock());
    auto& platform = cloud_platform();
    // Found where the unpaired load finds it: the folder's entry, device.key, the entry without a
    // folder (the default folder's). A key that is not the refused one was put there by a call
    // beside this one.
    const StoreAnswer answer = platform.store->read(place->own);
    if (answer.kind == StoreAnswer::Kind::Found) {
        if (auto own = decode_device_key(answer.secret)) {
            DeviceKey kept = device_key_from_seed(*own, "system");
            if (kept.public_key != refused_public_key) return kept;
            auto drawn = draw_seed();
            if (!drawn) return fail(drawn.error());
            const StoreChange stored = platform.store->write(place->own, drawn->text);
            if (stored.kind == StoreChange::Kind::Done) return device_key_from_seed(drawn->seed, "system");
            if (stored.kind == StoreChange::Kind::NoAnswer) return fail(std::string(STORE_NO_ANSWER_TEXT));
            return fail("Nie moge zapisac klucza: " + stored.error);
        }
    }
    if (auto text = unread_entry_text(answer)) return fail(*text);
    auto path = device_key_path(app);
    if (!path) return fail(path.error());
    const FileSeed file = seed_from_file(*path);
    if (file.seed) {
        DeviceKey kept = device_key_from_seed(*file.seed, "plik");
        if (kept.public_key != refused_public_key) return kept;
        auto drawn = draw_seed();
        if (!drawn) return fail(drawn.error());
        return keep_in_file(app, *drawn);
    }
    if (answer.kind == StoreAnswer::Kind::NoEntry && place->default_folder) {
        const StoreAnswer old = platform.store->read(OLD_STORE_ENTRY);
        if (auto seed = old_entry_seed(old)) {
            DeviceKey kept = device_key_from_seed(*seed, "system");
            // Whoever paired it, the old entry stays as it is (another copy may be paired with
            // it): this folder takes a key of its own, in its own entry, which is read first.
            if (kept.public_key != refused_public_key) return kept;
        }
        if (auto text = unread_entry_text(old)) return fail(*text);
    }
    return new_device_key(app, place->own, answer.kind == StoreAnswer::Kind::NoEntry);
}

void delete_device_key(AppHandle& app) {
    auto place = folder_entry(app);
    const Stored stored = load_stored(app);
    std::lock_guard lock(device_key_lock());
    auto& store = *cloud_platform().store;
    if (place) {
        (void)store.remove(place->own);
        // The entry without a folder goes only where this folder's pairing used its key: another
        // copy, paired by an earlier version and not started since, may rely on it.
        if (key_is_paired(stored) && stored.public_key) {
            const StoreAnswer old = store.read(OLD_STORE_ENTRY);
            if (auto seed = old_entry_seed(old); seed && device_key_from_seed(*seed, "system").public_key == *stored.public_key)
                (void)store.remove(OLD_STORE_ENTRY);
        }
    }
    if (auto path = device_key_path(app)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

std::string machine_name() {
    std::optional<std::string> raw = env_text("COMPUTERNAME");
    if (!raw) raw = env_text("HOSTNAME");
    if (!raw) {
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) == 0) {
            std::string s(buf);
            if (utf8_lossy(s) == s) raw = s;
        }
    }
    if (!raw) return "nieznany";
    std::string name(trim_unicode(*raw));
    constexpr std::string_view suffix = ".local";
    if (name.size() >= suffix.size() && name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
        name = std::string(trim_unicode(name));
    }
    return name.empty() ? "nieznany" : name;
}

std::string os_text() {
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#elif defined(__i386__)
    constexpr const char* arch = "x86";
#else
    constexpr const char* arch = "unknown";
#endif
    return std::string("linux ") + arch;
}

std::string app_version() { return std::string(APP_VERSION); }

std::string device_fingerprint() {
    ensure_sodium();
    std::optional<std::string> user = env_text("USERNAME");
    if (!user) user = env_text("USER");
    const std::string text = machine_name() + "|" + os_text() + "|" + user.value_or("");
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace orlenta
