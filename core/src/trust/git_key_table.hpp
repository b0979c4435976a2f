// What an untrusted project's git does with each key of the repository's configuration: one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::trust {

// Which file of the repository's scope a key came from: `core.worktree` is
// git's own layout only in a submodule's config or a linked worktree's
// `config.worktree`.
enum class GitConfigPlace { Repository, OwnLayout };

// One key as git reports it: section and name lower-cased, the subsection as
// written (nullopt for none; "" is an empty one, as in `[filter ""]`).
struct GitKey {
    std::string_view section;
    std::optional<std::string_view> subsection;
    std::string_view name;
    std::optional<std::string_view> value;  // nullopt for a bare key
};

// The verdict for one key. Keys of the families that run programs or enter
// other repositories are safe only where the table says so; there a key is
// overridden with a value that keeps git's own behaviour, or, when no value
// can, git asks. Keys of every other section, and keys git does not know, pass.
struct GitKeyVerdict {
    enum class Kind { Passes, Overridden, Asks };
    Kind kind = Kind::Passes;
    std::string neutral;  // the value the override sets
    // The value is a command line git runs (what a recorded trust pins).
    bool runs_program = false;
};

GitKeyVerdict judge_git_key(const GitKey& key, GitConfigPlace place);

// A driver's key (`filter.<d>.*`, `diff.<d>.*`, `merge.<d>.*`, any `<d>`, "" too).
bool is_driver_key(const GitKey& key);

}  // namespace orvik::trust
