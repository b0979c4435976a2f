// Reading a repository's index file: its entries' paths and modes (gitlinks, tracked files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::git {

// One entry of the index: its path relative to the work tree and its mode (100644, 120000, 160000...).
struct IndexEntry {
    std::string path;
    std::uint32_t mode = 0;
};

// Every entry of the index file, in the index's order; a split index's merged
// with its shared index (`sharedindex.<hash>` beside it), as git merges them.
// Empty without an index; nullopt when the file (or the shared index) is not an
// index of version 2, 3 or 4 this can read to the end.
std::optional<std::vector<IndexEntry>> index_entries(const std::filesystem::path& index);
// The same for the bytes of an index file; nullopt as well for a split index (its
// entries lie in another file).
std::optional<std::vector<IndexEntry>> parse_index_entries(std::string_view data);

// The paths of the index's gitlink entries (mode 160000), as the index holds
// them (relative to the work tree), a split index's merged as index_entries()
// merges them. Empty without an index; nullopt when the file is not an index
// this can read.
std::optional<std::vector<std::string>> index_gitlinks(const std::filesystem::path& index);

// The same for the bytes of an index file (not empty).
std::optional<std::vector<std::string>> parse_index_gitlinks(std::string_view data);

// The gitlinks and whether the index holds a top-level `.gitmodules` (which git
// reads when the work tree has none), from one read of the file.
struct IndexSummary {
    std::vector<std::string> gitlinks;
    bool has_gitmodules = false;
};
std::optional<IndexSummary> index_summary(const std::filesystem::path& index);
std::optional<IndexSummary> parse_index_summary(std::string_view data);

}  // namespace orvik::git
