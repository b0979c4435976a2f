// Lazy glob walk over the file system: depth-first, each folder's entries in
// byte order, folder links followed without looping.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "glob/pattern.hpp"

namespace orvik::glob {

enum class EntryType { Directory, Regular, Other, Missing };

// One path that matched the pattern. `type` follows symbolic links;
// `indirect` is set when the path was reached through a link or a `.`/`..`
// component (or is a link itself), so its lexical form may not be canonical.
struct WalkEntry {
    std::string path;
    EntryType type = EntryType::Other;
    bool is_symlink = false;
    bool indirect = false;
};

// A folder that could not be listed.
struct WalkError {
    std::string path;
    std::string message;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

struct WalkOptions {
    // Asked before the walk enters a folder reached through a link (an
    // indirect folder); false skips its contents. Unset: always enter.
    std::function<bool(const WalkEntry&)> enter_indirect;
};

// Produces the matches of one pattern, one per next(), directories as well as
// files. Owned by one caller; holds no open descriptors between calls.
class Walker {
public:
    Walker(Pattern pattern, WalkOptions options = {});
    ~Walker();
    Walker(Walker&&) noexcept;
    Walker& operator=(Walker&&) noexcept;

    std::optional<WalkItem> next();

    // The literal leading part of the pattern, where the walk starts.
    const std::string& base() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Parses `pattern` and starts a walk over it.
std::expected<Walker, PatternError> walk(std::string_view pattern, WalkOptions options = {});

}  // namespace orvik::glob
