// The redaction a learning hook applies to every text it is about to store.
#pragma once

#include <string>
#include <string_view>

namespace orvik::memory {

// The text with secrets replaced by placeholders, its lines and spacing kept
// (a memory body must stay readable). Cannot fail.
std::string redact_secrets(std::string_view text);

}  // namespace orvik::memory
