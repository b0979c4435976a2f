// The code index: a persistent line index of the text files under one root,
// kept in .orvik/index/code_index.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "code_index/line_store.hpp"

namespace orvik::code_index {

namespace fs = std::filesystem;

struct IndexedFile {
    std::string path;  // relative to the root, forward slashes
    std::string language;
    std::uint64_t modified_secs = 0;
    std::uint64_t size = 0;
    LineStore lines;
};

struct CodeIndex {
    fs::path root;
    std::vector<IndexedFile> files;  // ascending path
};

// Failures carry the text callers report: the operating system's, or ours.
using IndexResult = std::expected<CodeIndex, std::string>;

inline constexpr std::uint64_t kMaxIndexedFileBytes = 524288;

fs::path index_file_path(const fs::path& root);

// Every operation below looks at `stop` before each folder and each file (or
// index entry) and fails with kStoppedText once it is requested; a stopped
// build writes nothing.
inline constexpr std::string_view kStoppedText = "stopped before the code index work was done";

// Builds the index of `root` and writes it, replacing the file whole.
IndexResult save_code_index(const fs::path& root, std::stop_token stop = {});
// The stored index of `root`; a missing or unreadable file is rebuilt.
IndexResult load_code_index(const fs::path& root, std::stop_token stop = {});

enum class StoredVisit { Complete, Unreadable, Stopped };

// Hands each entry of the stored index file of `root` to `on_entry` (one
// reused object) without keeping them; Unreadable when the file is missing or
// is not a well-formed index. The caller then rebuilds, as load_code_index does.
StoredVisit visit_stored_index(const fs::path& root, const std::function<void(const IndexedFile&)>& on_entry,
                               std::stop_token stop = {});

// Appends an entry for every indexable file under `dir` (recursively).
std::expected<void, std::string> walk_code_index_dir(const fs::path& root, const fs::path& dir,
                                                     std::vector<IndexedFile>& files, std::stop_token stop = {});

void collect_file_lines(std::string_view text, LineStore& lines);
std::string language_for(std::string_view file_name);

}  // namespace orvik::code_index
