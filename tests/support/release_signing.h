#pragma once
// Update-signing keys made by Debian's minisign for the time of a test, and signatures made
// with them, in the form the release description carries (base64 of the signature file).
#include <string>
#include <string_view>

#include "support/fake_app.h"

namespace orlenta::test {

class SigningKey {
public:
    // A new key pair without a password; throws when minisign fails.
    SigningKey();

    // Base64 of the public key file: the program's `pubkey` setting.
    const std::string& pubkey_b64() const { return pubkey_b64_; }

    // Signs the bytes with this trusted comment; `legacy` signs the file itself instead of its
    // hash.
    std::string sign(std::string_view bytes, const std::string& trusted_comment, bool legacy = false) const;
    // The trusted comment a release signature carries: a timestamp, the file and the version.
    std::string sign_release(std::string_view bytes, const std::string& version) const;

private:
    TempDir dir_;
    std::string pubkey_b64_;
};

std::string base64_of(std::string_view bytes);
std::string from_base64(std::string_view text);

// The signature with its trusted comment line replaced and nothing re-signed.
std::string with_trusted_comment(const std::string& signature_b64, const std::string& trusted_comment);

}  // namespace orlenta::test
