// The YAML front matter of a memory entry: a hand-written writer and a strict reader.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "memory/entry.hpp"

namespace orvik::memory {

// All eleven keys in their order, ending with a line feed. Every text reads
// back as itself: multi-line texts as literal blocks, texts that would read as
// a number, boolean or null single-quoted, texts with control characters
// double-quoted. Fails only for text that is not valid UTF-8.
std::expected<std::string, std::string> write_front_matter(const MemoryEntry& entry);

// The entry the front matter describes, with an empty body. Strict: the
// document must be a mapping, no key may repeat, the required keys
// (name, description, category, created, updated) must be there, and every
// value must have its field's form; unknown keys are skipped.
std::expected<MemoryEntry, std::string> read_front_matter(std::string_view yaml);

}  // namespace orvik::memory
