// Path confinement and path display shared by every tool family.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "types/error.hpp"

namespace orvik::tool {

namespace fs = std::filesystem;

// The lexical rule: `text` joined to `cwd` and normalised, refused when it
// leaves `cwd` on paper ("path escapes cwd: {}").
Result<fs::path> resolve_in_cwd(const fs::path& cwd, std::string_view text);

// The canonical rule: the real location of `path` (its nearest existing
// ancestor's, with the missing names appended), refused when it lies outside
// the real `cwd`.
Result<fs::path> resolve_tool_path(const fs::path& cwd, const fs::path& path);

// `path` relative to `cwd` when it lies under it, else the whole path; as text.
std::string display_path(const fs::path& cwd, const fs::path& path);

// A path as text, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

// The text for a failed metadata query or read of `path`.
std::string missing_file_message(const fs::path& cwd, const fs::path& path, const std::error_code& error);

// The canonical path as result text, or the tool's "path contains invalid UTF-8 characters".
Result<std::string> result_path_text(std::string_view tool, const fs::path& path);

}  // namespace orvik::tool
