// Access to the cl100k_base vocabulary blob embedded at build time.
#pragma once

#include <string_view>

namespace orvik::tokens {

// The raw blob as written by vocab_gen; parse it with Vocabulary::try_parse.
std::string_view cl100k_blob() noexcept;

}  // namespace orvik::tokens
