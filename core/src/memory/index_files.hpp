// What the parts of the memory index share about its files on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "memory/index.hpp"
#include "util/unique_fd.hpp"

namespace orvik::memory::index_files {

inline constexpr std::string_view kIndexFile = "MEMORY.md";
inline constexpr std::string_view kArchiveDir = "_archived";
// Entry files are small notes; anything larger is not read.
inline constexpr std::uint64_t kMaxEntryFileBytes = 8 * 1024 * 1024;

// A folder of the root ("" for the root itself), never through a link.
std::expected<util::UniqueFd, std::string> open_dir(const MemoryRoot& root, std::string_view dir, bool create);

std::string entry_file_name(std::string_view name);

// The entry file's text, valid UTF-8, with the stamp it had when read; nothing when it cannot be read.
std::optional<std::pair<std::string, FileStamp>> read_entry_text(const MemoryRoot& root, std::string_view dir,
                                                                 const char* file);

}  // namespace orvik::memory::index_files
