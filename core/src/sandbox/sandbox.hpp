// The bubblewrap sandbox that what runs without the person's approval runs in: read-only, no home, no
// secrets, no network, no privileges, a system-call filter, bounded memory, namespaces of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "places/sandbox_view.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace orvik::places {
struct Site;
}

namespace orvik::sandbox {

// Where a confined command runs: its working folder, the project it belongs
// to and the environment it starts with (HOME, PATH, TMPDIR and
// XDG_CONFIG_HOME are read from it).
struct SandboxSite {
    std::filesystem::path cwd;
    std::filesystem::path project_root;
    platform::EnvMap env;
    // A trusted project's git folders are bound wherever its `.git` leads.
    bool project_trusted = false;
    // Existing folders the command may write, bound by real path after every
    // other bind and blank. Refused (the start fails) when one is or holds a
    // home, a temp folder or a hidden place, or is hidden: a writable folder
    // never brings back what the sandbox keeps out.
    std::vector<std::filesystem::path> writable;
    // The command never runs unconfined: with the sandbox off it does not run.
    bool confined_only = false;
};

// What the configuration says of the sandbox, for the whole process. The --config file
// is hidden wherever it lies: places::set_config_file names it to the sandbox too.
struct SandboxSettings {
    std::optional<std::uint64_t> data_limit_bytes;  // none: default_data_limit()
};
void configure_sandbox(SandboxSettings settings);
// The smaller of 4 GiB and half the machine's memory.
std::uint64_t default_data_limit();

// The sizes of the private tmpfs folders: 1 GiB in all, since a tmpfs is memory.
inline constexpr std::uint64_t kMiB = 1ULL << 20;
inline constexpr std::uint64_t kTmpBytes = 512 * kMiB;     // /tmp
inline constexpr std::uint64_t kTmpdirBytes = 384 * kMiB;  // $TMPDIR, when it is not /tmp
inline constexpr std::uint64_t kRunBytes = 64 * kMiB;      // /run
inline constexpr std::uint64_t kHiddenBytes = 1 * kMiB;    // each folder that is hidden

// The descriptor the confined start hands bwrap its system-call filter on.
inline constexpr int kFilterDescriptor = 3;  // the first of SpawnOptions::extra_fds
// The descriptor bwrap writes its status on (`--json-status-fd`): whether the command ran.
inline constexpr int kStatusDescriptor = 4;

// What the hidden places are decided from.
struct HiddenPlaceInputs {
    std::vector<std::string> homes;       // the people's homes
    std::vector<std::string> orvik_dirs;  // orvik's configuration and data folders and the --config file
    std::optional<std::string> xdg_config_home;  // the command's, when set
    std::string project_root;
    std::string cwd;
    std::vector<std::string> git_folders;  // the repository's, as git_folders() finds them
};
// What a confined command must never read. Laid last over every bind: the
// system's credential places and ssh host keys, orvik's folders and its
// --config file, the toolchains' credential files in each home, git's XDG
// credential store, and every `.orvik` from / down to the working folder and
// the project and of the main checkout of a linked worktree (none that holds
// the working folder or the project). Laid before the PATH folders are bound
// back, so that those under it are there: the other dot entries of a home
// that the project is or holds, from one listing of the home. Paths as
// texts; what is not there is left out when the mounts are laid.
struct HiddenPlaces {
    std::vector<std::string> home_dot_entries;
    std::vector<std::string> last;
};
HiddenPlaces hidden_places(const HiddenPlaceInputs& inputs);

// What a confined command at `site` sees: the homes hidden, the folders laid private, what is
// bound back over them. confined_argv lays its line from it; the analysis judges by it.
places::SandboxView sandbox_view(const SandboxSite& site);
// The same where the places site of the command (places::command_env_site) is made already.
places::SandboxView sandbox_view(const SandboxSite& site, const places::Site& command_site);

// The whole bwrap command line that runs `argv` confined at `site`: no
// capabilities, namespaces of its own (PID, network, IPC, UTS), the filter
// read from descriptor kFilterDescriptor, the file system read-only, a private
// /tmp, $TMPDIR and /run of bounded size, the homes hidden; PATH folders, their
// links' targets, git's own configuration, the repository's git folders and the
// program bound back (never a folder that is or holds a home); the hidden places
// last, then the site's writable folders. Fails when a writable folder is refused.
std::expected<std::vector<std::string>, std::string> confined_argv(const std::string& bwrap, const std::vector<std::string>& argv,
                                       const SandboxSite& site);

// Whether bwrap works here.
struct Availability {
    std::optional<std::string> bwrap;  // its absolute path when it starts
    std::string cause;                 // why not, when it does not
};

// Looks bwrap up in `path_value` (a PATH text) and starts it once with the
// confined start's own flags around `true`.
Availability probe_sandbox(const std::string& path_value);
// probe_sandbox for orvik's own PATH, run once per process.
const Availability& sandbox_availability();

// The stderr line that says commands run unconfined, and how to get a sandbox.
std::string no_sandbox_notice(const Availability& availability);

// Whether a failed check of bwrap (its first line of stderr, or the cause of
// a failed start) means it can never set up here: bwrap missing or too old,
// or refused a namespace, the uid map or /proc. Only the step bwrap names is
// read, never a path in the line. Anything else passes.
bool is_permanent_cause(std::string_view cause);

// The one door every start orvik makes without the person's approval goes
// through: the command runs confined; when bwrap cannot set up, a check with
// the same flags around `true` tells why. For a permanent cause the sandbox is
// off for the rest of the process, the notice goes to stderr once, and the
// command runs unconfined once more, saying so in its stderr (as every later
// command does); a confined_only site's command does not run then, nor once
// the sandbox is off. For any other cause the command does not run, its result
// is the error naming the cause, and the next command tries again. A command
// that ends at a limit says which one in its stderr. What starts beside it,
// unconfined, is kUnconfinedStarts.
class Sandbox {
public:
    // bwrap at `bwrap` (none: not found).
    explicit Sandbox(std::optional<std::string> bwrap);
    // For bwrap on orvik's own PATH, shared by the whole process.
    static Sandbox& here();

    class Run;
    std::expected<Run, platform::ProcessError> start(const std::vector<std::string>& argv, const SandboxSite& site,
                                                     platform::CaptureOptions options);
    std::expected<platform::CapturedOutput, platform::ProcessError> run(const std::vector<std::string>& argv,
                                                                        const SandboxSite& site,
                                                                        const platform::CaptureOptions& options);
    // Off: commands run unconfined after a permanent failure (or without bwrap).
    bool is_off() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A started command of the door; finish() once. What the command left running
// is ended when the Run goes, as for a platform::PendingCapture.
class Sandbox::Run {
public:
    Run(Run&&) noexcept;
    Run& operator=(Run&&) noexcept;
    ~Run();
    std::expected<platform::CapturedOutput, platform::ProcessError> finish();

private:
    friend class Sandbox;
    struct Parts;
    explicit Run(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// Every start orvik makes beside the door, and why it may run unconfined: the
// one list. Each names the file and how many calls of a starter it holds
// (platform::run_and_capture, PendingCapture::start, ChildProcess::try_spawn,
// git::start_git, git::run_git); a test holds the code to it. Every program
// named by a bare name is found outside the project (platform/program_lookup).
struct UnconfinedStart {
    std::string_view file;  // below the source tree
    int starts;
    std::string_view what;
    std::string_view why;
};
inline constexpr UnconfinedStart kUnconfinedStarts[] = {
    {"core/src/sandbox/availability.cpp", 3, "bwrap's check around `true`; a command once the sandbox is off",
     "bwrap is the confinement; without one the analysis alone decides, and orvik says so"},
    {"core/src/sandbox/git_places.cpp", 1, "the sandbox's own `git config --global --get-regexp` listing",
     "it reads only the person's own files, from /"},
    {"core/src/git/guard.cpp", 5, "`git --version` (and start_git and run_git themselves)", "a fixed question"},
    {"core/src/trust/git_review.cpp", 3, "the trust review's gits (the listing of every file an include names among them)",
     "the fixed override set keeps git from starting the repository's programs, and they only read"},
    {"core/src/trust/git_include_walk.cpp", 1,
     "the review's walk of the files an include names, each listed alone from / with no repository",
     "as the review's gits, and it reads no file it was not given"},
    {"core/src/trust/program_files.cpp", 1, "the trust listing's `git ls-files`", "as the review's gits"},
    {"core/src/git/partial_clone.cpp", 1, "git's answer on partial clones", "as the review's gits"},
    {"core/src/prompt/project_context.cpp", 1, "a trusted project's start-up `git status`",
     "the person trusted the project; an untrusted one's goes through the door"},
    {"core/src/subagents/worktree.cpp", 1, "a trusted project's `git worktree add` for a sub-agent",
     "the person trusted the project; an untrusted one's goes through the door"},
    {"core/src/shell_tools/shell_run.cpp", 1, "the commands the person allowed",
     "the person approved them (an answer or a rule of theirs)"},
    {"core/src/shell_tools/powershell_tool.cpp", 1, "the `pwsh` probe", "a fixed question"},
    {"core/src/browser/launch.cpp", 3, "each browser candidate's `--version`, `wslpath`, the browser itself",
     "fixed questions; the browser reaches the network only through orvik's checking proxy"},
    {"core/src/mcp/client.cpp", 1, "MCP servers", "the person's own, or a trusted project's"},
    {"core/src/plugins/command_hook.cpp", 1, "hooks", "the person's own, or a trusted project's"},
    {"core/src/plugins/command_tool.cpp", 1, "plugin command tools", "a trusted project's enabled plugins"},
};

// Sandbox::here().run(...), for the common case.
std::expected<platform::CapturedOutput, platform::ProcessError> run_confined(const std::vector<std::string>& argv,
                                                                             const SandboxSite& site,
                                                                             const platform::CaptureOptions& options);

}  // namespace orvik::sandbox
