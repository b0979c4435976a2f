// Reading a whole file into memory with the operating system's error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvik::util {

// The file's bytes; a directory fails with EISDIR, like any other read error.
std::expected<std::string, std::error_code> try_read_file(const std::filesystem::path& path);

}  // namespace orvik::util
