/*
 * Checks a minisign signature over a downloaded release and ties it to the expected version. The
 * public key and signature file arrive as base64 text whose decoded lines hold base64 again, so
 * each is decoded twice. The checks build on one another: the key id, the signature over the data,
 * the second signature over the trusted comment, then the version that comment names. The first
 * failure ends the run with its own text.
 */
#include "update/minisign.h"

#include <array>
#include <cstring>
#include <sodium.h>
#include <vector>

#include "update/semver.h"

namespace orlenta {

namespace {

// Signature files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_ARMORED = 16 * 1024;

Result<std::string> decode_base64(std::string_view text, std::string_view what) {
    if (text.size() > MAX_ARMORED) return fail(std::string(what) + " is too long");
    // Four characters give three bytes, and the extra 3 covers an incomplete last group: 10
    // characters reserve 2 * 3 + 3 = 9. Skipped blanks make the real length smaller, hence the
    // resize below.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops at a foreign character,
    // so the end must also be compared with the end of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail(std::string(what) + " is not valid base64");
    out.resize(len);
    return out;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\nb\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

Result<PublicKey> read_public_key(std::string_view pubkey_b64) {
    auto file = decode_base64(pubkey_b64, "the public key");
    if (!file) return fail(file.error());
    const auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return fail("the public key is not a minisign public key file");
    auto raw = decode_base64(trim_blank(lines[1]), "the public key");
    if (!raw) return fail(raw.error());
    // Two algorithm bytes, eight of key id and 32 of key: 42 in all. The key carries "Ed" even
    // when its signatures are marked "ED".
    if (raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
        return fail("the public key is not an Ed25519 minisign key");
    PublicKey pk;
    std::copy(raw->begin() + 2, raw->begin() + 10, pk.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), pk.key.begin());
    return pk;
}

// The first tab-separated field of the trusted comment that begins "version:" must name the
// release; without it an old signed installer could be passed off under a new version.
Status check_signed_version(std::string_view trusted, std::string_view version) {
    std::size_t start = 0;
    // With <=, a comment that is empty or ends in a tab still gets its last, empty field examined.
    while (start <= trusted.size()) {
        const std::size_t tab = trusted.find('\t', start);
        const std::string_view f = trusted.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (f.starts_with("version:")) {
            const std::string_view named = f.substr(8);
            auto signed_version = parse_announced_version(named);
            auto release = parse_announced_version(version);
            // Parsed versions are compared when the signed one parses; otherwise the texts must
            // match exactly. The first version field decides, so a later matching one cannot
            // rescue a mismatch.
            const bool same = signed_version ? (release && *signed_version == *release) : named == version;
            if (!same)
                return fail("the signature was made for version " + std::string(named) + ", not " + std::string(version));
            return {};
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fail("the signature's trusted comment names no version");
}

}  // namespace

Status verify_release_signature(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data,
                                std::string_view version) {
    // A repeated call returns 1, which is no failure; only a negative result is.
    if (sodium_init() < 0) return fail("the signature library could not start");
    auto pk = read_public_key(pubkey_b64);
    if (!pk) return fail(pk.error());

    auto file = decode_base64(signature_b64, "the signature");
    if (!file) return fail(file.error());
    // These views, and the trusted comment taken from them below, need file to stay alive until
    // the end.
    const auto lines = lines_of(*file);
    constexpr std::string_view TRUSTED = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(TRUSTED))
        return fail("the signature is not a minisign signature file");
    auto sig = decode_base64(trim_blank(lines[1]), "the signature");
    if (!sig) return fail(sig.error());
    auto global = decode_base64(trim_blank(lines[3]), "the signature");
    if (!global) return fail(global.error());
    // 74 bytes for the first and 64 for the second. The fixed offsets 2 and 10 below rely on this.
    if (sig->size() != 2 + 8 + crypto_sign_BYTES || global->size() != crypto_sign_BYTES)
        return fail("the signature is not a minisign signature file");

    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    const bool prehashed = algorithm == "ED";
    if (!prehashed && algorithm != "Ed") return fail("the signature uses an unsupported algorithm");
    // The id itself proves nothing; it gives a clearer error than a failed signature check would.
    if (std::memcmp(pk->key_id.data(), sig->data() + 2, pk->key_id.size()) != 0)
        return fail("the signature was made with another key");
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    bool good;
    // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself, so the wrong branch
    // would reject a good file.
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        good = crypto_sign_verify_detached(signature, hash.data(), hash.size(), pk->key.data()) == 0;
    } else {
        good = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           pk->key.data()) == 0;
    }
    if (!good) return fail("the signature does not match the downloaded file");

    const std::string_view trusted = lines[2].substr(TRUSTED.size());
    // The second signature covers the 64 raw signature bytes followed by the comment without its
    // prefix: a 20-byte comment makes 84 signed bytes. This binds the comment to this very
    // signature, so one from another release does not fit.
    std::string signed_part(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    signed_part.append(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    pk->key.data()) != 0)
        return fail("the signature's trusted comment has been altered");
    // Comes last because the comment's text counts for nothing until the second signature has
    // matched.
    return check_signed_version(trusted, version);
}

}  // namespace orlenta
