// The text of one entry file ("---", front matter, "---", body) and the file stem of a name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "memory/entry.hpp"

namespace orvik::memory {

// A file's text cut at its front-matter markers: what lies between them, and
// the body after the closing one, trimmed; nothing when it does not start
// (after white space) with "---" or has no closing "\n---".
struct MemoryFileParts {
    std::string_view front_matter;
    std::string_view body;
};
std::optional<MemoryFileParts> split_memory_file(std::string_view text);

// The entry of a file's text, body included; nothing when it does not start
// (after white space) with "---", has no closing "\n---", or its front
// matter does not read.
std::optional<MemoryEntry> parse_memory_file(std::string_view text);

// "---\n{front matter}---\n\n{body}"; fails when the front matter cannot be written.
std::expected<std::string, std::string> render_memory_file(const MemoryEntry& entry);

// The name lower-cased with every character that is not a letter, a digit or
// `_` replaced by `-`, one for one: "Build Steps/Win" gives "build-steps-win".
std::string memory_slug(std::string_view name);

}  // namespace orvik::memory
