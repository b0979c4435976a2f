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

namespace orvik::sandbox {
class Sandbox;
}

namespace orvik::subagents {

// How git may run in the project: with the session environment and, in an
// untrusted project whose git configuration names programs, the guard
// arguments placed right after `git`; not at all when those cannot be overridden.
struct GitRunOptions {
    platform::EnvMap env;
    std::optional<git::GitGuard> guard;
    bool may_run = true;
    std::stop_token stop;
    // An untrusted project's door: git runs through it confined, writing only the
    // repository's `worktrees` folder and the new one. Null: git runs as it is (trusted).
    sandbox::Sandbox* sandbox = nullptr;
    // The project the call works for, as the sandbox shows it; empty: the repository root.
    std::filesystem::path project_root;
    // The person allowed the call: with the sandbox off, git runs unconfined (with the guard).
    bool person_allowed = false;
};

// Why an isolated run must be asked for first: in an untrusted project with the
// sandbox off, `git worktree add` would run unconfined. None otherwise.
std::optional<std::string> isolated_run_ask_reason(bool project_trusted, const sandbox::Sandbox& sandbox);

// 1 to 64 bytes of slash-separated segments made of ASCII letters, digits,
// '.', '_' and '-', none empty, "." or "..". Config errors otherwise.
Result<void> validate_worktree_slug(std::string_view slug);

// root/.worktrees/subagents/<slug>, where root is the repository whose
// worktree an isolated run gets: the nearest directory from `start` up that
// holds `.git`. A `.git` file of a linked worktree leads to the main
// repository (through the worktree's `commondir`); any other `.git` file (a
// submodule, a separate git dir) keeps the directory that holds it. A
// relative `gitdir:` counts from that directory. Created with `git worktree
// add --detach <path> HEAD` run at the root (confined when `git.sandbox` is
// given, the folders it writes made first without following links); an existing linked worktree of this
// repository at that path is reused without running git. Any other existing
// path fails and is left alone. Config errors only. Blocks while git runs.
Result<std::filesystem::path> create_subagent_worktree(const std::filesystem::path& start, std::string_view slug,
                                                       const GitRunOptions& git);

}  // namespace orvik::subagents
