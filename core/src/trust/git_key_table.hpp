// What an untrusted project's git, unasked or approved, does with each key of the repository's configuration: one table.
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

// The verdict for one key: one table for git that runs unasked and for git the
// person approved. A key passes only where a row says it does: git runs no
// program for it, and it changes neither where git connects beyond the remote
// the command names nor how git authenticates or checks the peer. Every other
// key the repository sets is undone in approved git, to the person's own value
// where they set one, else to `neutral`.
struct GitKeyVerdict {
    enum class Kind {
        Passes,
        // Overridden with `neutral`, a value that keeps git's own behaviour (the
        // value git acts on when the key is absent, else a program that does nothing).
        Overridden,
        // No value undoes it and unasked git would use it: every git command asks,
        // and the question names it.
        Asks,
        // No value undoes it, and no command git runs unasked uses it: approved
        // git keeps it unless the person sets the key, and the question names it.
        Kept,
    };
    Kind kind = Kind::Kept;
    std::string neutral;  // the value the override sets
    // The value is a command line git runs (what a recorded trust pins).
    bool runs_program = false;
    // No row names the key (git does not list it): it is kept, as a key no value undoes.
    bool unknown = false;
};

GitKeyVerdict judge_git_key(const GitKey& key, GitConfigPlace place);

// A driver's key (`filter.<d>.*`, `diff.<d>.*`, `merge.<d>.*`, any `<d>`, "" too).
bool is_driver_key(const GitKey& key);

}  // namespace orvik::trust
