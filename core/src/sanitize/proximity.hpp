// The proximity rule: a secret's name makes the nearest value after it a secret, whatever stands between them.
#pragma once

#include <string_view>
#include <vector>

#include "sanitize/rule_set.hpp"

namespace orvik::sanitize::detail {

// How far after a name its value may stand.
constexpr std::size_t kProximityReach = 256;

// For every name that says secret, the nearest value after it on its line
// and within kProximityReach bytes, across operators ("=", ":", "||=", "?=",
// ","), type annotations, quotes, brackets, markup (tags, table cells,
// emphasis) and SQL's "IDENTIFIED BY"; never a word of prose, a reference or
// a placeholder. Also the credential-taking calls by argument position
// (server.login, mysqli_connect, PDO, NetworkCredential,
// DriverManager.getConnection, auth=(…), CURLOPT_USERPWD) and the structures
// that mark a secret beside it (JWK "d" and "k", Terraform's "sensitive":
// true, "::add-mask::"). Linear in the text's length.
void proximity_spans(std::string_view text, std::vector<SecretSpan>& out);

}  // namespace orvik::sanitize::detail
