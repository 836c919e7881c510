#pragma once
// Checks a release installer against its minisign signature the way minisign itself does: the
// key id, the signature over the file (or over its BLAKE2b-512 hash), and the global signature
// over the trusted comment, whose "version:" field must name the release being installed.
#include <string>
#include <string_view>

#include "util/result.h"

namespace orlenta {

// `pubkey_b64`: base64 of the two-line minisign public key file. `signature_b64`: base64 of the
// four-line minisign signature file. `version`: the release's version. Gives the reason of a
// refusal.
Status verify_release_signature(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data,
                                std::string_view version);

}  // namespace orlenta
