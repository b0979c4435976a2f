// Matching of permission rules against a call's names, command and working directory.
#include "executor/permission_rules.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/ascii.hpp"

namespace orvik::executor {

namespace {

// Decides what the configured rules say about one call, without keeping any state. Both the
// general and the shell evaluation reduce to one pass over the rules, in which a rule applies when
// its name pattern, its directory and its command prefix all fit, and the last such rule gives the
// outcome. Shell commands first have a prefix derived from them, and one that cannot be analysed
// ends in Deny unless a rule without a command prefix applies.
bool tool_pattern_matches(std::string_view pattern, std::span<const std::string> names) {
    if (pattern == "*") return true;
    if (pattern.size() > 1 && pattern.back() == '*') {
        auto stem = pattern.substr(0, pattern.size() - 1);
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(stem); });
    }
    return std::find(names.begin(), names.end(), pattern) != names.end();
}

// Whole components: /work covers /work and /work/app, not /workshop.
bool directory_matches(const PermissionRule& rule, const std::filesystem::path& cwd) {
    // A rule without a directory applies in any working directory.
    if (!rule.directory_prefix) return true;
    auto components = [](const std::filesystem::path& p) {
        std::vector<std::filesystem::path> parts;
        // Normalising is purely textual, so symbolic links are not followed. "/work/" ends in an
        // empty component, which is dropped so that it equals "/work".
        for (const auto& part : p.lexically_normal())
            if (!part.empty()) parts.push_back(part);
        return parts;
    };
    auto prefix = components(*rule.directory_prefix);
    auto dir = components(cwd);
    // This must come before std::equal, which reads as many parts of dir as prefix has and would
    // run past its end for prefix /work/app and cwd /work.
    if (prefix.size() > dir.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), dir.begin());
}

// Goes through the whole list without stopping early, since a later match replaces an earlier one.
PermissionRuleOutcome last_match(std::span<const PermissionRule> rules, auto&& matches) {
    auto outcome = PermissionRuleOutcome::NoMatch;
    for (const auto& rule : rules)
        if (matches(rule)) outcome = rule.outcome;
    return outcome;
}

}  // namespace

PermissionRuleOutcome evaluate_permission_rules(std::span<const PermissionRule> rules,
                                                std::span<const std::string> names, const nlohmann::json& arguments,
                                                const std::filesystem::path& cwd) {
    if (rules.empty() || names.empty()) return PermissionRuleOutcome::NoMatch;
    // Points into the arguments without copying; null stands for a missing or non-string command.
    const std::string* command = nullptr;
    if (arguments.is_object()) {
        auto it = arguments.find("command");
        if (it != arguments.end() && it->is_string()) command = it->get_ptr<const std::string*>();
    }
    return last_match(rules, [&](const PermissionRule& rule) {
        if (!tool_pattern_matches(rule.tool_pattern, names) || !directory_matches(rule, cwd)) return false;
        if (!rule.command_prefix) return true;
        // Without a command, a rule with a prefix never applies, even when that prefix is empty.
        return command && util::trim_ascii_space_start(*command).starts_with(*rule.command_prefix);
    });
}

PermissionRuleOutcome evaluate_shell_rules_for_prefix(std::span<const PermissionRule> rules, ShellKind kind,
                                                      std::span<const std::string> names, const CommandPrefix& prefix,
                                                      std::string_view command, const std::filesystem::path& cwd) {
    if (std::holds_alternative<CommandPrefix::Unanalysable>(prefix.kind)) {
        // Having no rules or names still denies here, whereas an analysable command gets NoMatch.
        if (rules.empty() || names.empty()) return PermissionRuleOutcome::Deny;
        auto outcome = last_match(rules, [&](const PermissionRule& rule) {
            // With no reliable text to compare, rules that name a command prefix are passed over,
            // whatever their outcome.
            return !rule.command_prefix && tool_pattern_matches(rule.tool_pattern, names) &&
                   directory_matches(rule, cwd);
        });
        return outcome == PermissionRuleOutcome::NoMatch ? PermissionRuleOutcome::Deny : outcome;
    }
    if (names.empty()) return PermissionRuleOutcome::NoMatch;

    std::string subject;
    // A known prefix replaces the command text altogether; otherwise the command itself is
    // matched, without its leading space.
    if (const auto* known = std::get_if<CommandPrefix::Known>(&prefix.kind))
        subject = known->text;
    else
        subject = std::string(util::trim_ascii_space_start(command));
    // PowerShell ignores case in command names, so subject and rule prefix are both lowered; Bash
    // stays case-sensitive.
    const bool fold = kind == ShellKind::PowerShell;
    if (fold) subject = util::ascii_lower(subject);

    return last_match(rules, [&](const PermissionRule& rule) {
        if (!tool_pattern_matches(rule.tool_pattern, names) || !directory_matches(rule, cwd)) return false;
        if (!rule.command_prefix) return true;
        return subject.starts_with(fold ? util::ascii_lower(*rule.command_prefix) : *rule.command_prefix);
    });
}

PermissionRuleOutcome evaluate_shell_permission_rules(std::span<const PermissionRule> rules, ShellKind kind,
                                                      std::span<const std::string> names, std::string_view command,
                                                      const nlohmann::json& /*arguments*/,
                                                      const std::filesystem::path& cwd) {
    return evaluate_shell_rules_for_prefix(rules, kind, names, derive_rule_prefix(kind, command), command, cwd);
}

CommandPrefix derive_rule_prefix(ShellKind kind, std::string_view command) {
    return kind == ShellKind::PowerShell ? bash_security::powershell_rule_prefix(command)
                                         : bash_security::shell_rule_prefix(command);
}

}  // namespace orvik::executor
