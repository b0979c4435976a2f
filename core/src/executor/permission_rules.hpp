// Permission rules: configured Allow/Deny/Ask verdicts matched on tool names, command prefixes and directories.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "bash_security/prefix.hpp"

namespace orvik::executor {

enum class PermissionRuleOutcome { Allow, Deny, Ask, NoMatch };

// One rule. `tool_pattern` is "*" (every tool), "prefix*" (names beginning
// with prefix) or an exact name.
struct PermissionRule {
    std::string tool_pattern;
    std::optional<std::string> command_prefix;
    std::optional<std::filesystem::path> directory_prefix;
    PermissionRuleOutcome outcome = PermissionRuleOutcome::Ask;
};

enum class ShellKind { Bash, PowerShell };

// The prefix a shell command is matched on.
using CommandPrefix = bash_security::CommandPrefix;

// Rules for any tool: the last matching rule decides; NoMatch when none does
// (or when there are no rules or no names).
PermissionRuleOutcome evaluate_permission_rules(std::span<const PermissionRule> rules,
                                                std::span<const std::string> names, const nlohmann::json& arguments,
                                                const std::filesystem::path& cwd);

// Rules for a shell call, matched on the command's derived prefix. A command
// that cannot be analysed only meets rules without a command prefix and is
// denied when none of them applies.
PermissionRuleOutcome evaluate_shell_permission_rules(std::span<const PermissionRule> rules, ShellKind kind,
                                                      std::span<const std::string> names, std::string_view command,
                                                      const nlohmann::json& arguments,
                                                      const std::filesystem::path& cwd);

// The same, with the prefix already derived.
PermissionRuleOutcome evaluate_shell_rules_for_prefix(std::span<const PermissionRule> rules, ShellKind kind,
                                                      std::span<const std::string> names, const CommandPrefix& prefix,
                                                      std::string_view command, const std::filesystem::path& cwd);

// The rule prefix of a shell command: the Bash or the PowerShell prefix.
CommandPrefix derive_rule_prefix(ShellKind kind, std::string_view command);

}  // namespace orvik::executor
