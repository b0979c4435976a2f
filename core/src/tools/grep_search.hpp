// The search behind Grep: the files of a confined walk read and searched ahead
// on a few threads, their hits handed on in walk order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/glob_scope.hpp"
#include "types/error.hpp"

namespace orvik::tools {

// How far a search may run ahead of the hits it has handed on.
struct SearchAhead {
    // Threads that read and search files beside the caller's walk; 0 leaves
    // every file to the caller, one after another.
    unsigned threads = 0;
    // Files walked but not yet handed on (enough that the walk goes on while
    // a large file at the front is searched), and the bytes of those read
    // for them (a file larger than this is still read, alone).
    std::size_t files = 2048;
    std::uint64_t bytes = 32u << 20;
    // Files the caller searches alone before threads start: a search that
    // ends sooner (a small tree, a limit met early) starts none.
    std::uint64_t solo_files = 32;
};

// The cores, at most 12.
unsigned default_search_threads();

// Search threads taken from what every Grep of the process shares, as many as
// wanted while that many are left: calls side by side share the cores rather
// than each starting a full set. A call given none searches on its own thread.
class SearchThreadLease {
public:
    explicit SearchThreadLease(unsigned wanted);
    ~SearchThreadLease();
    SearchThreadLease(const SearchThreadLease&) = delete;
    SearchThreadLease& operator=(const SearchThreadLease&) = delete;

    unsigned count() const { return count_; }

private:
    unsigned count_ = 0;
};

// Threads that list folders ahead of Grep's walk: a quarter of the cores, at
// most 4, none on a small machine, where the walk's own thread lists faster.
unsigned default_search_walk_threads();

struct GrepQuery {
    std::string_view pattern;
    std::uint64_t limit = 0;
    std::uint64_t max_file_bytes = 0;
};

// The hits of `query` in the regular files the walk yields, as Grep's
// "matches" array: files in walk order, lines in order, at most `limit`.
// Each file passes the canonical check (on the caller's thread), then the
// metadata query, the size limit and the UTF-8 read; any that fails leaves
// it out. Work past the limit is dropped. A stop request ends the search
// (and every thread it started) with Cancelled.
Result<nlohmann::json> search_walk(ConfinedWalk& walk, const std::filesystem::path& cwd, const GrepQuery& query,
                                   std::stop_token stop, const SearchAhead& ahead);

}  // namespace orvik::tools
