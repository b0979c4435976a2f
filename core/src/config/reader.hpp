// Reads the text of a TOML configuration file into a FileConfig.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/file_config.hpp"

namespace orvik::config {

// Unknown keys are skipped; the first value of the wrong kind or range fails
// the whole text with a message naming the key, its line and column and what
// was expected. TOML syntax errors (duplicate keys included) fail the same way.
std::expected<FileConfig, std::string> parse_file_config(std::string_view toml_text);

}  // namespace orvik::config
