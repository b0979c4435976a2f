// Whether bwrap starts here, the notice when it does not, and the one door every unapproved start goes through.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "places/repository_folders.hpp"
#include "places/sensitive_places.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "sandbox/git_places.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/settings.hpp"
#include "sandbox/syscall_filter.hpp"
#include "util/ascii.hpp"
#include "util/os_error.hpp"
#include "util/real_path.hpp"

namespace orvik::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kCheckLimit{10};
constexpr std::string_view kMissing = "bwrap not found in PATH";
constexpr std::uint64_t kDataLimitCap = 4ULL << 30;

std::vector<std::string> own_homes() { return places::homes_of(std::nullopt); }

// bwrap on `path_value`, never from orvik's folder or its project.
std::optional<std::string> find_bwrap(std::string_view path_value) {
    platform::EnvMap env{{"PATH", std::string(path_value)}};
    if (const auto homes = own_homes(); !homes.empty()) env["HOME"] = homes.front();
    auto found = platform::find_child_program("bwrap", env, std::nullopt);
    return found ? std::optional<std::string>(found->native()) : std::nullopt;
}

std::string orvik_path() { return platform::clean_search_path(platform::own_search_path()); }

// The bwrap a start at `site` runs: the door's own unless it lies by real path in
// a folder the site's repository controls (a project other than orvik's own),
// then the first one outside them; none fails the start.
std::optional<std::string> bwrap_for(const std::string& bwrap, const SandboxSite& site) {
    const fs::path& root = site.project_root.empty() ? site.cwd : site.project_root;
    std::error_code ec;
    const auto real = fs::canonical(bwrap, ec);
    const auto kept = places::session_repository_folders(root, own_homes());
    if (!ec && std::none_of(kept.begin(), kept.end(),
                            [&](const std::string& folder) { return util::is_within(real.native(), folder); }))
        return bwrap;
    auto found = platform::find_program_outside(
        "bwrap", {.path = orvik_path(), .project_root = root, .homes = own_homes()});
    return found ? std::optional<std::string>(found->native()) : std::nullopt;
}

struct Settings {
    std::mutex mutex;
    SandboxSettings value;
};

Settings& settings() {
    static Settings state;
    return state;
}

std::uint64_t data_limit() { return current_settings().data_limit_bytes.value_or(default_data_limit()); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string first_line(std::string_view text) {
    return std::string(util::trim_ascii_space(text.substr(0, text.find('\n'))));
}

// Why bwrap failed a check, and whether it always will here.
struct Failure {
    std::string cause;  // as the notice and the error quote it
    bool permanent = false;
};

Failure spawn_failure(const platform::ProcessError& error) {
    return {fmt::format("bwrap cannot start here ({})", error.cause),
            error.cause == "No such file or directory" || error.cause == "Permission denied"};
}

// A started bwrap and the reading end of its status descriptor.
struct BwrapRun {
    platform::PendingCapture pending;
    util::UniqueFd status;
};

// A confined_argv() line with the confined start's own descriptors and limit: what every check and start runs.
std::expected<BwrapRun, platform::ProcessError> start_bwrap(const std::vector<std::string>& line,
                                                            platform::CaptureOptions options) {
    const auto& filter = syscall_filter();
    const auto failed = [](std::string cause) {
        return std::unexpected(
            platform::ProcessError{platform::ProcessError::Step::Spawn, cause, "spawning bwrap: " + cause});
    };
    if (!filter) return failed("the system-call filter cannot be built: " + filter.error());
    auto descriptor = filter_descriptor(*filter);
    if (!descriptor) return failed(descriptor.error());
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return failed("creating pipe: " + util::os_error_message(errno));
    util::UniqueFd status(ends[0]), status_end(ends[1]);
    // Read once bwrap has ended, so it never waits: what a command left running cannot hold it open.
    if (::fcntl(status.get(), F_SETFL, O_NONBLOCK) != 0)
        return failed("creating pipe: " + util::os_error_message(errno));
    options.extra_fds = {descriptor->get(), status_end.get()};  // the child's descriptors 3 and 4
    options.data_limit = data_limit();
    // The descriptors are the child's from here; these ends close when the start returns.
    auto started = platform::PendingCapture::start(line, std::move(options));
    if (!started) return std::unexpected(std::move(started.error()));
    return BwrapRun{std::move(*started), std::move(status)};
}

// Whether bwrap said that the command it started has ended: bwrap writes "exit-code" on its
// status descriptor only then, and "child-pid" already before it sets the sandbox up.
bool command_ended(const util::UniqueFd& status) {
    std::string said;
    char chunk[512];
    for (ssize_t got; (got = ::read(status.get(), chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        said.append(chunk, static_cast<std::size_t>(got));
    }
    return contains(said, "\"exit-code\"");
}

// `argv` with its program by the real path of the one outside the site's project: bwrap would
// look a bare name up along the command's PATH, the project's folders included.
std::expected<std::vector<std::string>, platform::ProcessError> outside_program(std::vector<std::string> argv,
                                                                                const SandboxSite& site) {
    if (argv.empty() || argv.front().find('/') != std::string::npos) return argv;
    auto homes = places::command_env_site(site.cwd, site.env).homes;
    const auto found = platform::find_program_outside(
        argv.front(), {.path = env_variable(site.env, "PATH"),
                       .project_root = site.project_root.empty() ? site.cwd : site.project_root,
                       .homes = std::move(homes)});
    std::error_code ec;
    const auto real = found ? fs::canonical(*found, ec) : fs::path();
    if (!found || ec) {
        const std::string cause = util::os_error_message(ENOENT);
        return std::unexpected(platform::ProcessError{platform::ProcessError::Step::Spawn, cause,
                                                      "spawning " + argv.front() + ": " + cause});
    }
    argv.front() = real.native();
    return argv;
}

// bwrap around `true` at `site`: nothing when it works.
std::optional<Failure> check(const std::string& bwrap, SandboxSite site) {
    site.writable.clear();  // whether bwrap sets up here, not what the command asked for
    const auto confined = confined_argv(bwrap, {"true"}, site);
    if (!confined) return Failure{confined.error(), false};
    auto started = start_bwrap(*confined, {.cwd = site.cwd, .env = site.env, .timeout = kCheckLimit});
    if (!started) {
        if (started.error().cause.starts_with("the system-call filter")) return Failure{started.error().cause, true};
        return spawn_failure(started.error());
    }
    auto ran = started->pending.finish();
    if (!ran) return Failure{fmt::format("bwrap cannot start here ({})", ran.error().cause), false};
    if (ran->timed_out) return Failure{"bwrap cannot start here (it did not finish)", false};
    if (ran->exit_code == 0) return std::nullopt;
    const std::string line = first_line(ran->stderr_data);
    if (line.empty()) return Failure{fmt::format("bwrap cannot start here (exit code {})", ran->exit_code), false};
    return Failure{fmt::format("bwrap cannot start here ({})", line), is_permanent_cause(line)};
}

// bwrap's own failures end with status 1 before the command has run; a command can end so too, and
// print what bwrap prints, so only bwrap's word on its status descriptor tells them apart.
bool looks_like_bwrap_failing(const std::expected<platform::CapturedOutput, platform::ProcessError>& ran,
                              const util::UniqueFd& status) {
    return ran && !ran->timed_out && ran->exit_code == 1 && !command_ended(status);
}

// The result of a command that did not run because bwrap could not set up for a passing cause.
platform::ProcessError not_set_up(const std::string& cause) {
    return {
        platform::ProcessError::Step::Spawn, cause,
        fmt::format("the sandbox could not be set up: {}; the command did not run (the next one tries again)", cause)};
}

// The result of a confined_only command once the sandbox is off.
platform::ProcessError not_unconfined(const std::string& cause) {
    return {platform::ProcessError::Step::Spawn, cause,
            fmt::format("no sandbox ({}): the command did not run, as it must not run unconfined", cause)};
}

void add_line(platform::CapturedOutput& ran, std::string_view line) {
    if (!ran.stderr_data.empty() && !ran.stderr_data.ends_with('\n')) ran.stderr_data += '\n';
    ran.stderr_data += line;
    ran.stderr_data += '\n';
}

// A confined command that ended at one of the sandbox's bounds says which.
void name_the_limit(platform::CapturedOutput& ran, std::uint64_t limit) {
    if (ran.timed_out || ran.exit_code == 0) return;
    const std::string_view err = ran.stderr_data;
    static constexpr std::string_view kOutOfMemory[] = {"memory exhausted", "Cannot allocate memory", "std::bad_alloc",
                                                        "out of memory",    "Out of memory",          "MemoryError"};
    // Both are decided before a line is added: adding one moves the text `err` looks at.
    const bool out_of_memory =
        std::any_of(std::begin(kOutOfMemory), std::end(kOutOfMemory), [&](auto text) { return contains(err, text); });
    // The project and the rest of the file system are read-only: only a private folder fills up.
    const bool folder_full = contains(err, "No space left on device");
    if (out_of_memory)
        add_line(ran, fmt::format("orvik: the command ran out of memory: a confined command may take {} MiB of data "
                                  "(RLIMIT_DATA, sandbox_data_limit_mb in [agent])",
                                  limit / kMiB));
    if (folder_full)
        add_line(ran, fmt::format("orvik: the sandbox's private folders are full: /tmp holds {} MiB, $TMPDIR {} MiB, "
                                  "/run {} MiB, /dev/shm {} MiB",
                                  kTmpBytes / kMiB, kTmpdirBytes / kMiB, kRunBytes / kMiB, kShmBytes / kMiB));
}

}  // namespace

SandboxSettings current_settings() {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    return state.value;
}

void configure_sandbox(SandboxSettings value) {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    state.value = std::move(value);
}

std::uint64_t default_data_limit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return kDataLimitCap;
    return std::min(kDataLimitCap, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2);
}

bool is_permanent_cause(std::string_view cause) {
    if (cause.starts_with(kMissing)) return true;
    // bwrap says "bwrap: <step>[ <path>]: <error>": a path (the project's, a program's) is no cause.
    constexpr std::string_view kOwn = "bwrap: ";
    if (!cause.starts_with(kOwn)) return false;
    const std::string_view message = cause.substr(kOwn.size());
    const std::string_view step = message.substr(0, std::min(message.find(" /"), message.find(": ")));
    // A bwrap older than the flags the sandbox needs.
    if (step.starts_with("Unknown option")) return true;
    // What follows execvp is the program's name.
    if (step.starts_with("execvp")) return false;
    if (step.starts_with("No permissions to") && contains(step, "namespace")) return true;
    const bool refused = cause.ends_with(": Operation not permitted") || cause.ends_with(": Permission denied") ||
                         cause.ends_with(": Invalid argument");
    return refused && (contains(step, "namespace") || contains(step, "uid map") || contains(step, "gid map") ||
                       step.starts_with("Can't mount proc"));
}

Availability probe_sandbox(const std::string& path_value) {
    auto bwrap = find_bwrap(path_value);
    if (!bwrap) return {std::nullopt, std::string(kMissing)};
    if (auto failure = check(*bwrap, {"/", "/", {{"PATH", path_value}}})) return {std::nullopt, failure->cause};
    return {std::move(bwrap), {}};
}

const Availability& sandbox_availability() {
    static const Availability availability = probe_sandbox(orvik_path());
    return availability;
}

std::string no_sandbox_notice(const Availability& availability) {
    const std::string_view remedy = availability.cause == kMissing
                                        ? "install bubblewrap (the Debian package \"bubblewrap\") to confine them"
                                        : "allow user namespaces here (or run orvik where they are allowed) to "
                                          "confine them";
    return fmt::format("no sandbox: {}; commands the analysis clears run unconfined ({})", availability.cause, remedy);
}

struct Sandbox::State {
    std::optional<std::string> bwrap;
    std::atomic<bool> off{false};
    std::mutex mutex;
    std::string cause;  // why it is off
    std::once_flag said;

    void turn_off(std::string why) {
        {
            std::lock_guard lock(mutex);
            if (off) return;
            cause = std::move(why);
        }
        off = true;
    }

    std::string off_cause() {
        std::lock_guard lock(mutex);
        return cause;
    }

    // The notice on stderr, once per process.
    void say() {
        std::call_once(said, [&] {
            const std::string line = no_sandbox_notice({std::nullopt, off_cause()}) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        });
    }
};

struct Sandbox::Run::Parts {
    std::shared_ptr<State> state;
    std::vector<std::string> argv;
    SandboxSite site;
    platform::CaptureOptions options;  // as asked: no descriptor, no limit
    std::optional<platform::PendingCapture> pending;
    util::UniqueFd status;  // bwrap's status descriptor, when confined
    bool confined = false;
    std::string bwrap;  // the one it runs in
};

Sandbox::Sandbox(std::optional<std::string> bwrap) : state_(std::make_shared<State>()) {
    state_->bwrap = std::move(bwrap);
    if (!state_->bwrap) state_->turn_off(std::string(kMissing));
}

Sandbox& Sandbox::here() {
    static Sandbox sandbox(find_bwrap(orvik_path()));
    return sandbox;
}

bool Sandbox::is_off() const { return state_->off; }

std::expected<Sandbox::Run, platform::ProcessError> Sandbox::start(const std::vector<std::string>& asked,
                                                                   const SandboxSite& site,
                                                                   platform::CaptureOptions options) {
    auto program = outside_program(asked, site);
    if (!program) return std::unexpected(std::move(program.error()));
    const auto& argv = *program;
    auto parts = std::make_unique<Run::Parts>(Run::Parts{state_, argv, site, options, std::nullopt, {}, false, {}});
    if (!state_->off) {
        const auto bwrap = bwrap_for(*state_->bwrap, site);
        if (!bwrap) return std::unexpected(not_set_up(std::string(kMissing) + " outside the project"));
        // A refused writable folder is the site's fault, not bwrap's: nothing to check.
        const auto line = confined_argv(*bwrap, argv, site);
        if (!line) {
            return std::unexpected(platform::ProcessError{platform::ProcessError::Step::Spawn, line.error(),
                                                          line.error() + "; the command did not run"});
        }
        // No check first: a bwrap that cannot set up here says so in the command's own run.
        auto started = start_bwrap(*line, options);
        if (started) {
            parts->pending.emplace(std::move(started->pending));
            parts->status = std::move(started->status);
            parts->confined = true;
            parts->bwrap = *bwrap;
            return Run(std::move(parts));
        }
        const auto failure = check(*bwrap, site);
        if (!failure || !failure->permanent) {
            return std::unexpected(not_set_up(failure ? failure->cause : spawn_failure(started.error()).cause));
        }
        state_->turn_off(failure->cause);
    }
    if (site.confined_only) return std::unexpected(not_unconfined(state_->off_cause()));
    state_->say();
    auto started = platform::PendingCapture::start(argv, options);
    if (!started) return std::unexpected(std::move(started.error()));
    parts->pending.emplace(std::move(*started));
    return Run(std::move(parts));
}

std::expected<platform::CapturedOutput, platform::ProcessError> Sandbox::run(const std::vector<std::string>& argv,
                                                                             const SandboxSite& site,
                                                                             const platform::CaptureOptions& options) {
    auto started = start(argv, site, options);
    if (!started) return std::unexpected(std::move(started.error()));
    return started->finish();
}

Sandbox::Run::Run(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Sandbox::Run::Run(Run&&) noexcept = default;
Sandbox::Run& Sandbox::Run::operator=(Run&&) noexcept = default;
Sandbox::Run::~Run() = default;

std::expected<platform::CapturedOutput, platform::ProcessError> Sandbox::Run::finish() {
    auto& p = *parts_;
    // The capture stays until the Run goes: ending what the command left (the reaper's
    // last sweep, the sandbox's namespaces) waits for no one who has the result already.
    auto ran = p.pending->finish();
    if (p.confined && looks_like_bwrap_failing(ran, p.status)) {
        // Only a bwrap that fails around `true` as well shows that nothing was started.
        if (const auto failure = check(p.bwrap, p.site)) {
            if (!failure->permanent) return std::unexpected(not_set_up(failure->cause));
            p.state->turn_off(failure->cause);
            if (p.site.confined_only) return std::unexpected(not_unconfined(p.state->off_cause()));
            p.state->say();
            p.confined = false;
            ran = platform::run_and_capture(p.argv, p.options);
        }
    }
    if (!ran) return ran;
    if (p.confined)
        name_the_limit(*ran, data_limit());
    else
        add_line(*ran, fmt::format("orvik: no sandbox ({}): this command ran unconfined", p.state->off_cause()));
    return ran;
}

std::expected<platform::CapturedOutput, platform::ProcessError> run_confined(const std::vector<std::string>& argv,
                                                                             const SandboxSite& site,
                                                                             const platform::CaptureOptions& options) {
    return Sandbox::here().run(argv, site, options);
}

}  // namespace orvik::sandbox
