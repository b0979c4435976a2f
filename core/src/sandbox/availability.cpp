// Whether bwrap starts here, the notice when it does not, and the one door every unapproved start goes through.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "sandbox/sandbox.hpp"
#include "util/ascii.hpp"

namespace orvik::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kProbeLimit{10};
constexpr std::string_view kMissing = "bwrap not found in PATH";

std::optional<std::string> find_bwrap(std::string_view path_value) {
    std::error_code ec;
    const fs::path projects[] = {fs::current_path(ec)};
    auto found = platform::find_program_outside("bwrap", path_value, ec ? std::span<const fs::path>{} : projects);
    return found ? std::optional<std::string>(found->native()) : std::nullopt;
}

}  // namespace

Availability probe_sandbox(const std::string& path_value) {
    auto bwrap = find_bwrap(path_value);
    if (!bwrap) return {std::nullopt, std::string(kMissing)};
    auto ran = platform::run_and_capture({*bwrap, "--new-session", "--die-with-parent", "--unshare-pid",
                                          "--unshare-net", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                          "--tmpfs", "/tmp", "--", "true"},
                                         {.timeout = kProbeLimit});
    if (!ran) return {std::nullopt, fmt::format("bwrap cannot start here ({})", ran.error().cause)};
    if (ran->timed_out) return {std::nullopt, "bwrap cannot start here (it did not finish)"};
    if (ran->exit_code != 0) {
        std::string_view first = ran->stderr_data;
        first = util::trim_ascii_space(first.substr(0, first.find('\n')));
        if (first.empty()) return {std::nullopt, fmt::format("bwrap cannot start here (exit code {})", ran->exit_code)};
        return {std::nullopt, fmt::format("bwrap cannot start here ({})", first)};
    }
    return {std::move(bwrap), {}};
}

namespace {

// What is known of the sandbox in this process: where bwrap is, and whether it was found not to start.
struct Known {
    std::once_flag looked;
    std::optional<std::string> bwrap;
    std::atomic<bool> off{false};
};

Known& known() {
    static Known state;
    return state;
}

const std::optional<std::string>& bwrap_on_path() {
    auto& state = known();
    std::call_once(state.looked, [&] {
        state.bwrap = find_bwrap(platform::clean_search_path(platform::own_search_path()));
    });
    return state.bwrap;
}

}  // namespace

const Availability& sandbox_availability() {
    static const Availability availability = [] {
        auto probed = probe_sandbox(platform::clean_search_path(platform::own_search_path()));
        if (!probed.bwrap) known().off = true;
        return probed;
    }();
    return availability;
}

std::string no_sandbox_notice(const Availability& availability) {
    const std::string_view remedy = availability.cause == kMissing
                                        ? "install bubblewrap (the Debian package \"bubblewrap\") to confine them"
                                        : "allow user namespaces here (or run orvik where they are allowed) to "
                                          "confine them";
    return fmt::format("no sandbox: {}; commands the analysis clears run unconfined ({})", availability.cause, remedy);
}

std::vector<std::string> confine(const std::vector<std::string>& argv, const SandboxSite& site) {
    // No probe first: a bwrap that cannot set up here says so in the command's own run.
    if (const auto& bwrap = bwrap_on_path(); bwrap && !known().off) return confined_argv(*bwrap, argv, site);
    static std::once_flag said;
    std::call_once(said, [&] {
        const std::string line = no_sandbox_notice(sandbox_availability()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
    return argv;
}

bool cannot_confine(const std::vector<std::string>& ran_argv,
                    const std::expected<platform::CapturedOutput, platform::ProcessError>& ran) {
    const auto& bwrap = bwrap_on_path();
    if (!bwrap || ran_argv.empty() || ran_argv.front() != *bwrap) return false;
    if (ran) {
        // bwrap's own failures all end this way, before the command is started.
        const std::string_view err = ran->stderr_data;
        if (ran->timed_out || ran->exit_code != 1 || !err.starts_with("bwrap: ")) return false;
    } else if (ran.error().step != platform::ProcessError::Step::Spawn) {
        return false;
    }
    // A command can print what bwrap prints: only a bwrap that fails around `true` as well
    // shows that nothing was started.
    return !sandbox_availability().bwrap;
}

}  // namespace orvik::sandbox
