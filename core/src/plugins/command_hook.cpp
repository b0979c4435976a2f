/*
 * Turns the hook declarations of a plugin manifest into registered hooks, and runs the command of
 * such a hook when it is called. apply_plugin_hooks makes one CommandHook for each usable
 * declaration; run later looks up the program, sends the message and its context as one JSON line
 * on stdin, and waits for the process. Whatever the command prints decides the result: text on
 * stdout becomes a message, silence means no message, and a failed start, a broken input or a
 * time-out becomes a tool execution error under the hook's name.
 */
#include "plugins/command_hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/core.h>

#include "json/writer.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "trace/trace.hpp"
#include "util/ascii.hpp"
#include "util/syscalls.hpp"
#include "util/truncate.hpp"
#include "util/utf8.hpp"

namespace orvik::plugin {

namespace {

constexpr std::string_view kApplyTarget = "orvik_agent::plugin::registry::apply";
constexpr std::string_view kHookTarget = "orvik_agent::plugin::hook_loader";

}  // namespace

CommandHook::CommandHook(hooks::HookPhase phase, std::string name, std::string command, std::vector<std::string> args,
                         std::uint64_t timeout_ms)
    : phase_(std::move(phase)),
      name_(std::move(name)),
      command_(std::move(command)),
      args_(std::move(args)),
      timeout_ms_(timeout_ms) {}

std::optional<std::filesystem::path> resolve_program(std::string_view command, const std::filesystem::path& cwd,
                                                     std::optional<std::string_view> path) {
    return platform::find_program(command, path, cwd);
}

// nlohmann::json keeps object keys sorted, so the order of the initializer below does not decide
// the order in the line.
std::string hook_input_line(const hooks::HookContext& context, const Message& message) {
    const nlohmann::json input = {{"message", to_json(message)},
                                  {"message_count", context.message_count},
                                  {"session_id", context.session_id},
                                  {"turn_id", context.turn_id}};
    return orvik::json::dump(input) + "\n";
}

// The checks run in a fixed order: start or I/O error, time-out, broken input, stdout, stderr. The
// exit code is not looked at, so a command that prints "keep going" and exits with 1 still gives
// feedback.
Result<std::optional<Message>> CommandHook::run(const hooks::HookContext& context, const Message& message,
                                                std::stop_token stop) const {
    const auto failure = [&](std::string text) {
        return std::unexpected(AgentError::tool_execution(name_, std::move(text)));
    };
    // Started from orvik's own folder and the program search, the command as written.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    std::optional<std::filesystem::path> program;
    // Without a current directory there is nothing to resolve against, so the search is skipped
    // and the command is tried as written.
    if (!ec) program = resolve_program(command_, cwd, platform::own_search_path());
    // When nothing was found the plain command still goes to the runner, whose spawn error then
    // tells the cause.
    std::vector<std::string> argv{program ? program->string() : command_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    // A timed-out hook is killed with everything it started rather than left running, one more each turn.
    platform::CaptureOptions options{.timeout = std::chrono::milliseconds(timeout_ms_),
                                     .stop = std::move(stop),
                                     .stdin_data = hook_input_line(context, message),
                                     .max_kept_bytes = util::kKeptOutputBytes};
    auto ran = platform::run_and_capture(argv, options);
    if (!ran) {
        using Step = platform::ProcessError::Step;
        if (ran.error().step == Step::Spawn) return failure("hook command failed to spawn: " + ran.error().cause);
        if (ran.error().step == Step::WriteInput) return failure("hook stdin write failed: " + ran.error().cause);
        return failure("hook command failed: " + ran.error().message);
    }
    // Checked before stdin_broken and the output: whatever a killed hook had printed by then is
    // not used as feedback.
    if (ran->timed_out) return failure("hook command timed out");
    // A hook that quits without taking all its input fails here, even if it printed something.
    if (ran->stdin_broken) return failure("hook stdin write failed: Broken pipe");
    const auto out = util::from_utf8_lossy(ran->stdout_data);
    if (const auto text = util::trim_ascii_space(out); !text.empty()) return Message::assistant(util::truncate_output(text));
    const auto err = util::from_utf8_lossy(ran->stderr_data);
    // Reached only when stdout was blank. The text goes to the trace and not into the
    // conversation.
    if (const auto text = util::trim_ascii_space(err); !text.empty()) {
        trace::warn(kHookTarget, "hook command produced no stdout but wrote to stderr",
                    {{"hook", name_}, {"stderr", util::truncate_output(text)}});
    }
    // Success without a message, as opposed to the unexpected value that `failure` returns.
    return std::optional<Message>{};
}

std::size_t apply_plugin_hooks(hooks::HookRegistry& registry,
                               const std::map<std::string, std::vector<HookMatcher>>& declarations,
                               const std::string& plugin_name) {
    // Numbers the hooks across all phases of the plugin and is also the return value, so it must
    // grow only after a registration.
    std::size_t n = 0;
    for (const auto& [key, matchers] : declarations) {
        const auto phase = hooks::HookPhase::from_manifest_key(key);
        if (!phase) {
            trace::warn(kApplyTarget, "unknown hook phase in plugin manifest", {{"plugin", plugin_name}, {"phase", key}});
            // Drops every matcher under this key; the other phases are still registered.
            continue;
        }
        for (const auto& matcher : matchers) {
            for (const auto& def : matcher.hooks) {
                if (def.kind != HookDef::Kind::Command) {
                    trace::warn(kApplyTarget, "unknown hook type in plugin manifest", {{"plugin", plugin_name}});
                    continue;
                }
                // Takes n before it is raised, so skipped definitions leave no gap: a command, a
                // "prompt" and a command give the numbers 0 and 1.
                auto name = fmt::format("plugin_{}_hook_{}_{}", plugin_name, key, n);
                registry.register_hook(*phase, matcher.matcher,
                                       std::make_shared<CommandHook>(*phase, std::move(name), def.command, def.args,
                                                                     def.timeout_ms));
                ++n;
            }
        }
    }
    return n;
}

}  // namespace orvik::plugin
