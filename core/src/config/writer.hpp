// Turns a FileConfig into the complete text of a TOML configuration file.
#pragma once

#include <expected>
#include <string>

#include "config/file_config.hpp"

namespace orvik::config {

// Fields in declaration order, absent values leave no trace, a present record
// with no fields becomes a bare header. Fails with "out-of-range value for u64
// type" when a count exceeds the largest TOML integer, and when a key or string
// is not valid UTF-8 (such a file could not be read back). Pure: reads and writes nothing.
std::expected<std::string, std::string> serialize_file_config(const FileConfig& config);

}  // namespace orvik::config
