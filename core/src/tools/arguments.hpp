// Argument lookups shared by the file tools: typed fields of a call's JSON arguments, and the file they name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tool/paths.hpp"
#include "types/error.hpp"

namespace orvik::tools {

namespace fs = std::filesystem;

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

}  // namespace orvik::tools
