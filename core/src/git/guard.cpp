// The fixed overrides for an untrusted project's git and the launcher every project git run goes through.
#include "git/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>

#include "platform/program_lookup.hpp"
#include "util/ascii.hpp"

namespace orvik::git {
namespace {

// A folder laid out as a git directory (a tracked `pkg/` holding HEAD, config and
// index, or one planted at the root) is used only when named: found on git's
// upward walk it would bring its own configuration along.
const ConfigOverride kBareRepository{"safe.bareRepository", "explicit"};

// Values are git's defaults where one exists, else a program that does
// nothing. `diff.external` and `diff.<driver>.command` have no value that
// keeps git's own diff (an empty one makes every diff fail), so they are
// overridden only where the review finds them.
const std::vector<ConfigOverride> kFixed = {
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.pager", "cat"},
    {"core.sshCommand", "ssh"},
    {"core.editor", "false"},
    {"core.askPass", ""},
    {"core.alternateRefsCommand", "true"},
    {"core.gitProxy", "none"},
    {"credential.helper", ""},  // an empty value clears the list of helpers
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.ssh.defaultKeyCommand", ""},
    {"sequence.editor", "false"},
    {"log.showSignature", "false"},
    {"protocol.ext.allow", "never"},
    {"submodule.recurse", "false"},
    {"diff.ignoreSubmodules", "all"},
    kBareRepository,
};

constexpr std::chrono::seconds kVersionProbeLimit{10};

bool version_at_least(std::string_view text, int major, int minor) {
    // "git version 2.39.5"
    const auto at = text.find_first_of("0123456789");
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at);
    int got_major = 0, got_minor = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), got_major);
    if (ec != std::errc() || p == text.data() + text.size() || *p != '.') return false;
    auto [q, ec2] = std::from_chars(p + 1, text.data() + text.size(), got_minor);
    if (ec2 != std::errc()) return false;
    return got_major > major || (got_major == major && got_minor >= minor);
}

// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> after the pairs `env` already holds.
void append_environment_pairs(platform::EnvMap& env, std::span<const ConfigOverride> pairs) {
    std::size_t next = 0;
    if (auto count = env.find("GIT_CONFIG_COUNT"); count != env.end()) {
        const auto& text = count->second;
        std::from_chars(text.data(), text.data() + text.size(), next);
    }
    for (const auto& o : pairs) {
        env[fmt::format("GIT_CONFIG_KEY_{}", next)] = o.key;
        env[fmt::format("GIT_CONFIG_VALUE_{}", next)] = o.value;
        ++next;
    }
    env["GIT_CONFIG_COUNT"] = std::to_string(next);
}

// Section and name are case-insensitive, the subsection is not.
bool same_key(std::string_view x, std::string_view y) {
    const auto a = x.find('.'), b = x.rfind('.');
    const auto c = y.find('.'), d = y.rfind('.');
    if (a == std::string_view::npos || c == std::string_view::npos) return x == y;
    return util::ascii_lower(x.substr(0, a)) == util::ascii_lower(y.substr(0, c)) &&
           util::ascii_lower(x.substr(b)) == util::ascii_lower(y.substr(d)) && x.substr(a, b - a) == y.substr(c, d - c);
}

}  // namespace

std::optional<std::string_view> fixed_value(std::string_view key) {
    for (const auto& o : kFixed)
        if (same_key(o.key, key)) return o.value;
    return std::nullopt;
}

GitGuard::GitGuard() : overrides_(kFixed) {}

void GitGuard::add(std::string key, std::string value) {
    auto same = [&](const ConfigOverride& o) { return same_key(o.key, key); };
    if (std::any_of(overrides_.begin(), overrides_.end(), same)) return;
    overrides_.push_back({std::move(key), std::move(value)});
}

bool GitGuard::fits_command_line() const {
    return std::none_of(overrides_.begin(), overrides_.end(),
                        [](const ConfigOverride& o) { return o.key.find('=') != std::string::npos; });
}

std::vector<std::string> GitGuard::arguments() const {
    std::vector<std::string> out{"--no-optional-locks"};
    for (const auto& o : overrides_) {
        out.emplace_back("-c");
        out.push_back(fmt::format("{}={}", o.key, o.value));
    }
    return out;
}

void GitGuard::add_to_environment(platform::EnvMap& env) const {
    append_environment_pairs(env, overrides_);
    env["GIT_OPTIONAL_LOCKS"] = "0";
}

void add_overrides_to_environment(platform::EnvMap& env, std::span<const ConfigOverride> overrides) {
    append_environment_pairs(env, overrides);
}

void add_repository_discovery_to_environment(platform::EnvMap& env) {
    append_environment_pairs(env, {&kBareRepository, 1});
}

namespace {
std::atomic<std::uint64_t> changes{0};
}  // namespace

void note_project_changed() { changes.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t project_changes() { return changes.load(std::memory_order_relaxed); }

bool reads_config_from_environment() {
    static std::once_flag once;
    static bool reads = false;
    std::call_once(once, [] {
        auto ran = platform::run_and_capture({"git", "--version"}, {.timeout = kVersionProbeLimit});
        reads = ran && !ran->timed_out && ran->exit_code == 0 && version_at_least(ran->stdout_data, 2, 31);
    });
    return reads;
}

GitCommand git_command(const GitGuard* guard, std::span<const std::string> args, platform::CaptureOptions options) {
    std::vector<std::string> argv{"git"};
    if (guard) {
        const auto overrides = guard->arguments();
        argv.insert(argv.end(), overrides.begin(), overrides.end());
        if (!options.env) options.env = platform::current_env();
        (*options.env)["GIT_OPTIONAL_LOCKS"] = "0";
    }
    else {
        argv.insert(argv.end(), {"-c", fmt::format("{}={}", kBareRepository.key, kBareRepository.value)});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    if (guard) {
        // Named by its path, or a confined start would search for git itself, folders inside the project included.
        if (auto git = platform::find_child_program("git", *options.env, options.cwd)) argv.front() = git->native();
    }
    return {std::move(argv), std::move(options)};
}

std::expected<platform::PendingCapture, platform::ProcessError> start_git(const GitGuard* guard,
                                                                          std::span<const std::string> args,
                                                                          platform::CaptureOptions options) {
    auto command = git_command(guard, args, std::move(options));
    return platform::PendingCapture::start(command.argv, std::move(command.options));
}

std::expected<platform::CapturedOutput, platform::ProcessError> run_git(const GitGuard* guard,
                                                                        std::span<const std::string> args,
                                                                        platform::CaptureOptions options) {
    auto started = start_git(guard, args, std::move(options));
    if (!started) return std::unexpected(std::move(started.error()));
    return started->finish();
}

}  // namespace orvik::git
