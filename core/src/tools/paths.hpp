// Path confinement and argument lookups shared by the file tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "types/error.hpp"

namespace orvik::tools {

namespace fs = std::filesystem;

// The path with `.` dropped and each `..` removing the name before it; a `..`
// at the root or at the start of a relative path removes nothing.
fs::path normalize_lexically(const fs::path& path);

// Whether `path` begins with every component of `prefix`, compared byte for byte.
bool path_starts_with(const fs::path& path, const fs::path& prefix);

// The lexical rule: `text` joined to `cwd` and normalised, refused when it
// leaves `cwd` on paper ("path escapes cwd: {}").
Result<fs::path> resolve_in_cwd(const fs::path& cwd, std::string_view text);

// The canonical rule: the real location of `path` (its nearest existing
// ancestor's, with the missing names appended), refused when it lies outside
// the real `cwd`.
Result<fs::path> resolve_tool_path(const fs::path& cwd, const fs::path& path);

// The file a file tool names in `file_path` (or `path`): the text as given
// and its real location, both rules of confinement passed.
struct FileArg {
    std::string text;
    fs::path path;
};
Result<FileArg> resolve_file_arg(const nlohmann::json& args, const fs::path& cwd);

// The text of the first of `names` that holds a JSON string.
Result<std::string> first_string_arg(const nlohmann::json& args, std::initializer_list<std::string_view> names);
Result<std::string> string_arg(const nlohmann::json& args, std::string_view name);

// A path argument: first_string_arg, refused when the text holds U+0000
// ("`{name}` must not contain a NUL character"), since the system call would
// see the path end there while every check before it saw the whole text.
Result<std::string> path_string_arg(const nlohmann::json& args, std::initializer_list<std::string_view> names);
// The same for an optional path argument: nothing to refuse when it is absent or no string.
Result<void> check_optional_path_arg(const nlohmann::json& args, std::string_view name);

// A non-negative JSON integer under `name`; anything else counts as absent.
std::optional<std::uint64_t> uint_arg(const nlohmann::json& args, std::string_view name);

// `path` relative to `cwd` when it lies under it, else the whole path; as text.
std::string display_path(const fs::path& cwd, const fs::path& path);

// A path as text, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

// Today's date in UTC, YYYY-MM-DD.
std::string today_utc_date();
// The date of a count of seconds since the Unix epoch, YYYY-MM-DD.
std::string utc_date_of(std::int64_t seconds);

// The text for a failed metadata query or read of `path`.
std::string missing_file_message(const fs::path& cwd, const fs::path& path, const std::error_code& error);

// The canonical path as result text, or the tool's "path contains invalid UTF-8 characters".
Result<std::string> result_path_text(std::string_view tool, const fs::path& path);

}  // namespace orvik::tools
