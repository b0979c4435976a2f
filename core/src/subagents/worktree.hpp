// Worktree isolation: a detached git worktree per isolated sub-agent under .worktrees/subagents at the repository root.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "git/guard.hpp"
#include "platform/env.hpp"
#include "types/error.hpp"

namespace orvik::subagents {

// How git may run in the project: with the session environment and, in an
// untrusted project whose git configuration names programs, the guard
// arguments placed right after `git`; not at all when those cannot be overridden.
struct GitRunOptions {
    platform::EnvMap env;
    std::optional<git::GitGuard> guard;
    bool may_run = true;
    std::stop_token stop;
};

// 1 to 64 bytes of slash-separated segments made of ASCII letters, digits,
// '.', '_' and '-', none empty, "." or "..". Config errors otherwise.
Result<void> validate_worktree_slug(std::string_view slug);

// root/.worktrees/subagents/<slug>, where root is the repository whose
// worktree an isolated run gets: the nearest directory from `start` up that
// holds `.git`. A `.git` file of a linked worktree leads to the main
// repository (through the worktree's `commondir`); any other `.git` file (a
// submodule, a separate git dir) keeps the directory that holds it. A
// relative `gitdir:` counts from that directory. Created with `git worktree
// add --detach <path> HEAD` run at the root; an existing linked worktree of this
// repository at that path is reused without running git. Any other existing
// path fails and is left alone. Config errors only. Blocks while git runs.
Result<std::filesystem::path> create_subagent_worktree(const std::filesystem::path& start, std::string_view slug,
                                                       const GitRunOptions& git);

}  // namespace orvik::subagents
