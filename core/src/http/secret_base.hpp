// Whether a configurable service base URL may be sent a secret (an API key, a token).
#pragma once

#include <string_view>

namespace orvik::http {

// True for https, or plain http to a loopback host (localhost, 127/8, [::1]),
// in both cases without user info, as libcurl's own parser reads the text:
// anything else would send the secret in the clear or somewhere unexpected.
bool may_carry_secret(std::string_view base_url);

// Whether libcurl's parser reads the text as a URL with a host at all.
bool is_valid_url(std::string_view text);

}  // namespace orvik::http
