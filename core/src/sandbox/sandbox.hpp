// The bubblewrap sandbox that what runs without the person's approval runs in: read-only, no home, no
// secrets, no network, a PID namespace of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orvik::sandbox {

// Where a confined command runs: its working folder, the project it belongs
// to and the environment it starts with (HOME, PATH and TMPDIR are read from it).
struct SandboxSite {
    std::filesystem::path cwd;
    std::filesystem::path project_root;
    platform::EnvMap env;
    // A trusted project's git folders are bound wherever its `.git` leads.
    bool project_trusted = false;
};

// Whether bwrap works here.
struct Availability {
    std::optional<std::string> bwrap;  // its absolute path when it starts
    std::string cause;  // why not, when it does not
};

// Looks bwrap up in `path_value` (a PATH text) and starts it once with the
// sandbox's namespaces around `true`.
Availability probe_sandbox(const std::string& path_value);
// probe_sandbox for orvik's own PATH, run once per process. Confined starts do
// not wait for it: they learn that bwrap cannot set up here from their own run
// (cannot_confine), and only then is this asked.
const Availability& sandbox_availability();

// The stderr line that says commands run unconfined, and how to get a sandbox.
std::string no_sandbox_notice(const Availability& availability);

// The whole bwrap command line that runs `argv` confined at `site`: the file
// system read-only, a private /tmp and $TMPDIR, the homes, orvik's folders,
// the project's .orvik folder and the credential places hidden; PATH folders,
// git's own configuration and the repository's git folders readable.
std::vector<std::string> confined_argv(const std::string& bwrap, const std::vector<std::string>& argv,
                                       const SandboxSite& site);

// What a process orvik starts without the person's approval runs as: `argv`
// inside the sandbox, or `argv` itself where there is none (after the
// no-sandbox notice on stderr, once per process). Every such start goes
// through here: unapproved shell commands and git in an untrusted project.
std::vector<std::string> confine(const std::vector<std::string>& argv, const SandboxSite& site);

// After running `ran_argv` (what confine() returned): true when that was
// bwrap, and it could not be started or ended as bwrap does when it cannot set
// up the sandbox ("bwrap: ..." and status 1), and bwrap around `true` fails
// here as well. Then the command never ran, the sandbox is off for the rest of
// the process, and the caller starts it again through confine(), which now
// runs it unconfined after the notice. A command that ran and failed, or
// printed what bwrap prints, is never reported here: its run stands.
bool cannot_confine(const std::vector<std::string>& ran_argv,
                    const std::expected<platform::CapturedOutput, platform::ProcessError>& ran);

}  // namespace orvik::sandbox
