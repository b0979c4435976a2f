// How Glob and Grep turn a pattern into a confined walk: the full pattern,
// the check of an absolute pattern's base, and the canonical check of hits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "glob/walker.hpp"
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
    bool inside(const std::string& canonical) const;

    std::filesystem::path cwd_;
    std::optional<std::string> real_cwd_;
    std::string base_;
    std::optional<std::string> real_base_;
};

// A walk over `pattern` (relative to `cwd`, or absolute with its literal
// base inside it) whose links leading out of `cwd` are not entered. Its
// folders are listed ahead on `threads` threads once it has gone some way.
struct ConfinedWalk {
    glob::Walker walker;
    std::shared_ptr<HitResolver> resolver;
};

Result<ConfinedWalk> start_confined_walk(const std::filesystem::path& cwd, const std::string& pattern,
                                        unsigned threads = default_walk_threads());


}  // namespace orvik::tools
