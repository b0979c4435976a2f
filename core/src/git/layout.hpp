// Which of git's own layouts a checkout's `.git` entry follows: the one answer the sandbox's binds and the trust review share.
#pragma once

#include <filesystem>
#include <optional>

namespace orvik::git {

enum class Layout {
    Folder,          // `.git` is the checkout's own folder (no `commondir`)
    LinkedWorktree,  // a file naming `<common>/worktrees/<name>`, whose `gitdir` names this `.git` back
    Submodule,       // a file naming `<super's git folder>/modules/<path from the super>`
    Other,           // anything else: a link, a file naming another place, a folder with a `commondir`
};

struct CheckoutLayout {
    Layout layout = Layout::Other;
    std::filesystem::path work_tree;  // the folder holding `.git`
    // The git folder `.git` stands for and its common folder: real paths for
    // git's own layouts; for Other as named (they may lead nowhere).
    std::optional<std::filesystem::path> git_dir;
    std::optional<std::filesystem::path> common_dir;
    // The git folder or its common folder resolves into a place the sandbox
    // hides (places::is_hidden_place) or nowhere at all: inside the sandbox git
    // would pass over this `.git` to whatever lies further up.
    bool hidden = false;

    bool is_own() const { return layout != Layout::Other; }
};

// How the `.git` entry in `work_tree` stands; nullopt when there is none. No process runs.
std::optional<CheckoutLayout> checkout_layout(const std::filesystem::path& work_tree);

// The repository git finds from `cwd` walking up: the nearest `.git` entry's
// checkout, or a folder laid out as a bare repository (as Other, with that
// folder as its git folder and no work tree). Nullopt when there is none.
std::optional<CheckoutLayout> find_checkout(const std::filesystem::path& cwd);

}  // namespace orvik::git
