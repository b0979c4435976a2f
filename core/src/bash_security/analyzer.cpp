// analyze_bash_command and check_bash_syntax: text checks, tree checks, one simple command, its rules.
#include "bash_security/analyzer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bash_security/argument_rules.hpp"
#include "bash_security/text_checks.hpp"
#include "util/unicode.hpp"

namespace orvik::bash_security {

namespace {

// Searched in this order; the first kind found anywhere names the reason.
constexpr std::array<std::string_view, 17> kDisallowedNodeKinds = {
    "command_substitution", "process_substitution", "expansion",        "subshell",
    "compound_statement",   "for_statement",        "while_statement",  "until_statement",
    "if_statement",         "case_statement",       "function_definition", "test_command",
    "ansi_c_string",        "translated_string",    "herestring_redirect", "heredoc_redirect",
    "arithmetic_expansion",
};

constexpr std::array<std::string_view, 27> kReadOnlyCommands = {
    "cat", "pwd",  "ls",   "head", "tail",    "less",  "echo",  "printf", "rg",    "grep", "egrep", "fgrep", "wc", "cut",
    "sort", "uniq", "tr",  "stat", "file",    "strings", "which", "whoami", "date", "uname", "id",  "test",  "[",
};

bool brace_group_with_comma(std::string_view text) {
    int depth = 0;
    bool comma = false;
    for (char c : text) {
        if (c == '{') {
            ++depth;
        } else if (c == ',') {
            if (depth > 0) comma = true;
        } else if (c == '}') {
            if (depth > 0 && comma) return true;
            depth = std::max(depth - 1, 0);
            comma = false;
        }
    }
    return false;
}

SyntaxCheckResult rejected(std::string reason) { return {SyntaxCheckResult::Rejected{std::move(reason)}}; }

}  // namespace

bool has_glob_or_brace(const SyntaxNode& node) {
    if (node.kind == "word") return node.text.find_first_of("*?[") != std::string::npos;
    if (node.kind == "concatenation" && brace_group_with_comma(node.text)) return true;
    return std::any_of(node.children.begin(), node.children.end(),
                       [](const SyntaxNode& child) { return has_glob_or_brace(child); });
}

SyntaxCheckResult check_bash_syntax(std::string_view command) {
    const std::string_view trimmed = util::trim_white_space(command);
    if (trimmed.empty()) return {SyntaxCheckResult::Commands{}};
    if (has_control_characters(trimmed)) return rejected("contains control characters");
    if (has_invisible_whitespace(trimmed)) return rejected("contains invisible unicode whitespace");
    if (trimmed.find("~[") != std::string_view::npos)
        return rejected("contains zsh dynamic named directory expansion");
    if (has_zsh_equals_expansion(trimmed)) return rejected("contains zsh equals expansion (=cmd)");
    if (has_escaped_whitespace(trimmed)) return rejected("contains backslash-escaped whitespace");

    const auto root = parse_bash(command);
    if (!root) return {SyntaxCheckResult::ParserUnavailable{}};
    // MISSING nodes (as in "cat x |") leave no ERROR node but do mark the tree.
    if (root->has_error || find_node_of_kind(*root, "ERROR")) return rejected("parse produced ERROR nodes");
    for (auto kind : kDisallowedNodeKinds)
        if (find_node_of_kind(*root, kind)) return rejected(fmt::format("contains disallowed construct: {}", kind));
    if (has_glob_or_brace(*root)) return rejected("contains glob or brace expansion");

    auto collected = collect_simple_commands(*root);
    if (collected.refusal) return rejected(std::move(*collected.refusal));
    if (collected.commands.empty()) return rejected("no simple command found");
    if (collected.commands.size() > 1) return rejected("multiple simple commands (possible command injection)");
    return {SyntaxCheckResult::Commands{std::move(collected.commands)}};
}

std::optional<std::string> check_simple_command(const SimpleCommand& command) {
    const std::string& name = command.words.front();
    if (name.find('/') != std::string::npos) return "command uses a path rather than a bare executable name";
    for (const auto& assignment : command.assignments)
        if (auto reason = assignment_reason(assignment)) return reason;
    if (auto reason = check_redirects(command.redirects)) return reason;

    if (name == "awk") return awk_review_reason();
    if (has_argument_rules(name)) {
        for (const auto& argument : command.arguments)
            if (argument.unresolved) return fmt::format("argument `{}` depends on an expansion", argument.value);
        if (auto reason = argument_rule_reason(name, command.arguments)) return reason;
    }
    if (name == "git" || name == "sed" || name == "find" ||
        std::find(kReadOnlyCommands.begin(), kReadOnlyCommands.end(), name) != kReadOnlyCommands.end()) {
        // Reading still reaches out when the file lies on another computer.
        for (const auto& argument : command.arguments)
            if (!argument.opaque && !argument.unresolved && names_another_computer(argument.value))
                return fmt::format("argument `{}` reaches another computer", argument.value);
        return std::nullopt;
    }
    return fmt::format("command `{}` is not in the read-only allowlist", name);
}

std::optional<std::string> bash_command_name(std::string_view command) {
    auto checked = check_bash_syntax(command);
    const auto* commands = std::get_if<SyntaxCheckResult::Commands>(&checked.kind);
    if (!commands || commands->commands.size() != 1) return std::nullopt;
    return commands->commands.front().words.front();
}

std::optional<std::string> analyze_bash_command(std::string_view command) {
    auto checked = check_bash_syntax(command);
    if (auto* rejection = std::get_if<SyntaxCheckResult::Rejected>(&checked.kind)) return std::move(rejection->reason);
    if (std::holds_alternative<SyntaxCheckResult::ParserUnavailable>(checked.kind)) return "bash parser unavailable";
    const auto& commands = std::get<SyntaxCheckResult::Commands>(checked.kind).commands;
    if (commands.empty()) return std::nullopt;
    return check_simple_command(commands.front());
}

}  // namespace orvik::bash_security
