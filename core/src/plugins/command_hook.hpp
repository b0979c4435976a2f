// Hook commands of plugins: registering a plugin's hook declarations and running one command per hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <map>
#include <string>
#include <vector>

#include "hooks/hook.hpp"
#include "plugins/manifest.hpp"

namespace orvik::plugin {

// A hook that runs `command` with `args` (exactly as written), writes the
// input line to its stdin and feeds its trimmed stdout back as an assistant
// message. It inherits orvik's environment less the secrets and its
// directory; at the time limit or a stop it is killed with its group.
class CommandHook final : public hooks::Hook {
public:
    CommandHook(hooks::HookPhase phase, std::string name, std::string command, std::vector<std::string> args,
                std::uint64_t timeout_ms);

    std::string name() const override { return name_; }
    hooks::HookPhase phase() const override { return phase_; }
    Result<std::optional<Message>> run(const hooks::HookContext& context, const Message& message,
                                       std::stop_token stop) const override;

private:
    hooks::HookPhase phase_;
    std::string name_;
    std::string command_;
    std::vector<std::string> args_;
    std::uint64_t timeout_ms_;
};

// The program a hook (or a plugin tool) starts for `command`: a name holding a
// '/' taken from `cwd`, any other name found by platform::find_program along
// `path` (nullopt: PATH unset); nullopt when nothing is found. The runner
// starts what this finds, and the trust record covers the same file.
std::optional<std::filesystem::path> resolve_program(std::string_view command, const std::filesystem::path& cwd,
                                                     std::optional<std::string_view> path);

// The line a hook reads: {"message":…,"message_count":…,"session_id":…,"turn_id":…} and a line feed.
std::string hook_input_line(const hooks::HookContext& context, const Message& message);

// Registers one plugin's command hooks as "plugin_{plugin}_hook_{phase}_{n}";
// unknown phases and hook types are warnings. Returns how many were registered.
std::size_t apply_plugin_hooks(hooks::HookRegistry& registry,
                               const std::map<std::string, std::vector<HookMatcher>>& declarations,
                               const std::string& plugin_name);

}  // namespace orvik::plugin
