// The secret steps both sanitisers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::sanitize::detail {

// Every known secret becomes "<ENV_VALUE>" together with the rest of the token that holds it.
void mask_known_secrets(std::string& text, const std::vector<std::string>& secrets);

// The secret steps in their order: the known `secrets` with the tokens that
// hold them, private key blocks, the rule table and the scan, then the words
// whose percent- or base64-decoded text holds a secret. Nothing when they
// mask nothing.
std::optional<std::string> mask_secrets_in(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace orvik::sanitize::detail
