// Searching a loaded code index and reading lines around a hit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_index/index.hpp"

namespace orvik::code_index {

struct CodeSearchHit {
    std::string path;
    std::uint64_t line = 0;
    std::string text;
};

struct CodeContextLine {
    std::uint64_t line = 0;
    std::string text;
};

// Lines containing `query` (after full Unicode lower-casing of both unless
// `case_sensitive`), in index order. `path_prefix` keeps only entries whose
// path contains it, always compared exactly. The limit is tested after each
// hit, so 0 still gives one hit.
std::vector<CodeSearchHit> search_code_index(const CodeIndex& index, std::string_view query,
                                             const std::optional<std::string>& path_prefix, std::uint64_t max_results,
                                             bool case_sensitive);

// The lines from `line - before` to `line + after` of the entry `path`;
// "path not found in code index: {}" when the index has no such entry.
std::expected<std::vector<CodeContextLine>, std::string> code_context_lines(const CodeIndex& index,
                                                                            std::string_view path, std::uint64_t line,
                                                                            std::uint64_t before, std::uint64_t after);

// search_code_index over the stored index of `root`, read entry by entry
// without keeping it; rebuilt first when unreadable, as load_code_index does.
// Fails with kStoppedText once `stop` is requested.
std::expected<std::vector<CodeSearchHit>, std::string> search_stored_index(const fs::path& root,
                                                                           std::string_view query,
                                                                           const std::optional<std::string>& path_prefix,
                                                                           std::uint64_t max_results,
                                                                           bool case_sensitive,
                                                                           std::stop_token stop = {});

// code_context_lines over the stored index of `root`, likewise.
std::expected<std::vector<CodeContextLine>, std::string> stored_context_lines(const fs::path& root,
                                                                              std::string_view path, std::uint64_t line,
                                                                              std::uint64_t before, std::uint64_t after,
                                                                              std::stop_token stop = {});

}  // namespace orvik::code_index
