// Lazy glob walk over the file system: depth-first, each folder's entries in
// byte order, folder links followed without looping (or not at all).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    // Off: links are reported but never entered, and a folder is opened
    // without following a link that took its place since it was listed.
    bool follow_links = true;
    // Asked of every listed name; true leaves the entry out, and a folder's
    // contents with it. Called from the read-ahead threads too.
    std::function<bool(std::string_view name)> skip;
    // Threads that open and list the folders the walk will enter next, ahead
    // of it; the walk's order and results stay those of a walk without them.
    // They start only once the walk has entered `solo_folders` folders, so a
    // small or early-ending walk starts none.
    unsigned threads = 0;
    std::size_t solo_folders = 16;
};

// How many folders on the way down a walk keeps open; deeper ones are opened
// again from the deepest of them, so a deep tree costs reopenings, never EMFILE.
inline constexpr std::size_t kHeldFolders = 32;

// Produces the matches of one pattern, one per next(), directories as well as
// files. Owned by one caller (its read-ahead threads end with it). Each folder is opened from its parent's
// descriptor, which the walk holds while it is inside (at most kHeldFolders
// of them, plus one for a deeper folder).
class Walker {
public:
    Walker(Pattern pattern, WalkOptions options = {});
    ~Walker();
    Walker(Walker&&) noexcept;
    Walker& operator=(Walker&&) noexcept;

    std::optional<WalkItem> next();

    // The open folder the entry last returned by next() was listed in, valid
    // until the next call; -1 with errno set when it cannot be opened again,
    // or when the entry is the walk's base.
    int entry_folder();

    // The literal leading part of the pattern, where the walk starts.
    const std::string& base() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Parses `pattern` and starts a walk over it.
std::expected<Walker, PatternError> walk(std::string_view pattern, WalkOptions options = {});

}  // namespace orvik::glob
