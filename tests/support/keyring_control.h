#pragma once
// The private keyring of tests/support/with_secret_service.sh, handled as its owner would:
// locking and unlocking the default keyring, and listing the keyrings there are.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orlenta::test {

// Whether this process runs under with_secret_service.sh with that setup ("login",
// "login+prompter", "none+prompter").
bool secret_service_setup_is(std::string_view setup);

Status lock_default_keyring();
// With the keyring's password, as a login does: no prompt.
Status unlock_default_keyring();
Result<std::vector<std::string>> keyring_paths();

}  // namespace orlenta::test
