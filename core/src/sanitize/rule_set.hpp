// The secret formats of the generated rule table, found in a text line by line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::sanitize {

struct SecretSpan {
    std::size_t begin;
    std::size_t end;
};

// The byte ranges of `text` holding a secret some rule of the table finds.
// A rule runs only on the lines that hold one of its keywords (one scan over
// the text in lower case finds them all); a match must pass the rule's
// entropy threshold and no allowlist may hold for it. A rule that reaches its
// match or stack limit on a line gives the whole line (and a trace event
// naming it): it cannot tell, so it fails closed. Thread-safe.
std::vector<SecretSpan> rule_set_findings(std::string_view text);

// The ids of the table's rules (and allowlists, as "<id> allowlist") that do
// not compile, which would leave their formats unmasked.
std::vector<std::string> rules_failing_to_compile();

}  // namespace orvik::sanitize
