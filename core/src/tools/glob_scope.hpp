// How Glob and Grep turn a pattern into a confined walk: the full pattern,
// the check of an absolute pattern's base, and the canonical check of hits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "glob/walker.hpp"
#include "places/sensitive_places.hpp"
#include "types/error.hpp"

namespace orvik::tools {

// Threads that list folders ahead of a Glob or Grep walk.
unsigned default_walk_threads();

// Checks walk hits against the real working directory. Hits reached without
// links or dot components are resolved from the walk base's real location
// with no system call; the rest go through resolve_tool_path.
class HitResolver {
public:
    HitResolver(std::filesystem::path cwd, const std::string& walk_base);

    // The canonical path of a hit inside the working directory, else nothing.
    std::optional<std::filesystem::path> canonical(const glob::WalkEntry& entry) const;

private:
    std::filesystem::path cwd_;
    std::optional<std::string> real_cwd_;
    std::string base_;
    std::optional<std::string> real_base_;
};

// A count that threads may add to at once; moved only before any does.
class SharedCount {
public:
    SharedCount() = default;
    SharedCount(SharedCount&& other) noexcept : n_(other.n_.load()) {}
    SharedCount& operator=(SharedCount&& other) noexcept {
        n_.store(other.n_.load());
        return *this;
    }
    void add() { n_.fetch_add(1, std::memory_order_relaxed); }
    operator std::uint64_t() const { return n_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> n_{0};
};

// A walk over `pattern` (relative to `cwd`, or absolute with its literal
// base inside it) whose links leading out of `cwd` are not entered. Its
// folders are listed ahead on `threads` threads once it has gone some way.
struct ConfinedWalk {
    glob::Walker walker;
    std::shared_ptr<HitResolver> resolver;
    // Set: hits in a sensitive place of the site are left out, and counted.
    std::optional<places::TreeFilter> sensitive{};
    SharedCount left_out;

    // The canonical path of a hit inside the working directory and in no
    // sensitive place, else nothing. Safe to call from several threads at once.
    std::optional<std::filesystem::path> admit(const glob::WalkEntry& entry);
};

Result<ConfinedWalk> start_confined_walk(const std::filesystem::path& cwd, const std::string& pattern,
                                        unsigned threads = default_walk_threads());

// The folder a walk over `pattern` starts in: its literal base, absolute.
std::optional<std::string> walk_base(const std::filesystem::path& cwd, const std::string& pattern);


}  // namespace orvik::tools
