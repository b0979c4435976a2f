// The drivers an attributes file names: what an untrusted project's git must not run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::git {

// The `filter=` and `diff=` driver names in the text of a `.gitattributes`
// file (macro definitions included), in order, each once.
std::vector<std::string> attribute_drivers(std::string_view text);

}  // namespace orvik::git
