// Tests of permission-rule matching for any tool and for shell commands.
#include "executor/permission_rules.hpp"

#include <gtest/gtest.h>

namespace orvik::executor {
namespace {

using O = PermissionRuleOutcome;
using nlohmann::json;
using Names = std::vector<std::string>;

// Checks rule matching at three levels: rules for any tool, shell rules against hand-built
// prefixes, and shell rules against prefixes derived from command text. The first two run tables
// of cases whose label is printed when a case fails. The last one goes through the derivation as
// well, so its expectations also depend on how commands are analysed. This helper builds a rule
// with the optional parts last, so a case can leave them out or pass {} for no command prefix.
PermissionRule rule(std::string pattern, O outcome, std::optional<std::string> command = std::nullopt,
                    std::optional<std::filesystem::path> dir = std::nullopt) {
    return {std::move(pattern), std::move(command), std::move(dir), outcome};
}

TEST(PermissionRules, LastMatchingRuleDecides) {
    struct Case {
        const char* what;
        std::vector<PermissionRule> rules;
        Names names;
        json arguments;
        std::filesystem::path cwd;
        O expected;
    };
    // Arguments written as {} are JSON null, not an object, so those cases also cover a call
    // without usable arguments. The double braces around "command" make an object with that one
    // key.
    const Case cases[] = {
        {"no rules", {}, {"Read"}, {}, "/w", O::NoMatch},
        {"no names", {rule("*", O::Allow)}, {}, {}, "/w", O::NoMatch},
        {"star", {rule("*", O::Deny)}, {"Read"}, {}, "/w", O::Deny},
        {"later wins", {rule("*", O::Allow), rule("Read", O::Deny)}, {"Read"}, {}, "/w", O::Deny},
        {"earlier only", {rule("Read", O::Deny), rule("Write", O::Allow)}, {"Read"}, {}, "/w", O::Deny},
        {"prefix pattern", {rule("mcp__*", O::Ask)}, {"mcp__git__log"}, {}, "/w", O::Ask},
        {"prefix pattern misses", {rule("mcp__*", O::Ask)}, {"Read"}, {}, "/w", O::NoMatch},
        {"no partial name", {rule("Rea", O::Deny)}, {"Read"}, {}, "/w", O::NoMatch},
        {"case-sensitive", {rule("read", O::Deny)}, {"Read"}, {}, "/w", O::NoMatch},
        {"alias name", {rule("file_read", O::Deny)}, {"Read", "file_read"}, {}, "/w", O::Deny},
        {"command prefix", {rule("*", O::Allow, "git ")}, {"X"}, {{"command", "  git status"}}, "/w", O::Allow},
        {"command prefix misses", {rule("*", O::Allow, "git ")}, {"X"}, {{"command", "ls"}}, "/w", O::NoMatch},
        {"command not a string", {rule("*", O::Allow, "1")}, {"X"}, {{"command", 1}}, "/w", O::NoMatch},
        {"no command", {rule("*", O::Allow, "")}, {"X"}, json::object(), "/w", O::NoMatch},
        {"inside dir", {rule("*", O::Deny, {}, "/work")}, {"X"}, {}, "/work/app", O::Deny},
        {"dir itself", {rule("*", O::Deny, {}, "/work/")}, {"X"}, {}, "/work", O::Deny},
        {"not a component", {rule("*", O::Deny, {}, "/work")}, {"X"}, {}, "/workshop", O::NoMatch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluate_permission_rules(c.rules, c.names, c.arguments, c.cwd), c.expected) << c.what;
}

// The prefixes are built by hand, so this pins down the matching alone, whatever the derivation
// would return.
TEST(PermissionRules, ShellRulesMatchTheDerivedPrefix) {
    // Cases with a known prefix pass an empty command, so a match can come from the prefix text
    // and not from the command.
    const CommandPrefix git_status{CommandPrefix::Known{"git status"}};
    const CommandPrefix gci{CommandPrefix::Known{"Get-ChildItem"}};
    const CommandPrefix absent{CommandPrefix::Absent{}};
    const CommandPrefix unanalysable{CommandPrefix::Unanalysable{}};
    // Two names for one tool: a rule for either of them applies.
    const Names bash{"Bash", "shell"};
    struct Case {
        const char* what;
        std::vector<PermissionRule> rules;
        ShellKind kind;
        const CommandPrefix* prefix;
        const char* command;
        O expected;
    };
    // Order matters here: "rm x" meets both rules and the later Deny wins, while "ls" meets just
    // the first.
    const std::vector<PermissionRule> allow_all_deny_rm{rule("*", O::Allow), rule("Bash", O::Deny, "rm")};
    // "git s" fits "git status" because prefixes are compared by characters, not by words. The
    // unanalysable cases show a prefixed Allow being skipped, leaving Deny unless a plain rule
    // such as "*" answers.
    const Case cases[] = {
        {"characters, not words", {rule("Bash", O::Allow, "git s")}, ShellKind::Bash, &git_status, "", O::Allow},
        {"case-sensitive for bash", {rule("Bash", O::Allow, "Git")}, ShellKind::Bash, &git_status, "", O::NoMatch},
        {"folded for powershell",
         {rule("shell", O::Allow, "get-childitem")},
         ShellKind::PowerShell,
         &gci,
         "",
         O::Allow},
        {"absent uses the command", {rule("shell", O::Allow, "echo")}, ShellKind::Bash, &absent, "  echo hi", O::Allow},
        {"deny rm", allow_all_deny_rm, ShellKind::Bash, &absent, "rm x", O::Deny},
        {"allow ls", allow_all_deny_rm, ShellKind::Bash, &absent, "ls", O::Allow},
        {"no match", {rule("Bash", O::Allow, "git")}, ShellKind::Bash, &absent, "ls", O::NoMatch},
        {"unanalysable skips prefixed rules",
         {rule("Bash", O::Allow, "git")},
         ShellKind::Bash,
         &unanalysable,
         "ls | grep x",
         O::Deny},
        {"unanalysable, plain rule",
         {rule("Bash", O::Allow, "git"), rule("*", O::Ask)},
         ShellKind::Bash,
         &unanalysable,
         "ls | wc",
         O::Ask},
        {"unanalysable, no rules", {}, ShellKind::Bash, &unanalysable, "ls | wc", O::Deny},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluate_shell_rules_for_prefix(c.rules, c.kind, bash, *c.prefix, c.command, "/w"), c.expected)
            << c.what;
    // An empty rule list gives NoMatch for an analysable command, in contrast to the Deny in the
    // last table case.
    EXPECT_EQ(evaluate_shell_rules_for_prefix({}, ShellKind::Bash, bash, absent, "ls", "/w"), O::NoMatch);
    // Without names even the "*" rule is not consulted.
    EXPECT_EQ(evaluate_shell_rules_for_prefix(allow_all_deny_rm, ShellKind::Bash, {}, absent, "ls", "/w"), O::NoMatch);
}

// Rules against the prefixes derived from real commands.
TEST(PermissionRules, ShellRulesOnDerivedPrefixes) {
    const Names bash{"Bash", "shell"};
    const Names pwsh{"PowerShell", "shell"};
    // No rule below has a directory, so the fixed working directory does not affect the outcomes.
    auto eval = [](const std::vector<PermissionRule>& rules, ShellKind kind, const Names& names, const char* command) {
        return evaluate_shell_permission_rules(rules, kind, names, command, json::object(), "/w");
    };
    // The same two rules in both orders, to show that position decides and not how specific a rule
    // is or whether it denies.
    const std::vector<PermissionRule> allow_then_deny_rm{rule("*", O::Allow), rule("Bash", O::Deny, "rm")};
    const std::vector<PermissionRule> deny_rm_then_allow{rule("Bash", O::Deny, "rm"), rule("*", O::Allow)};
    EXPECT_EQ(eval(allow_then_deny_rm, ShellKind::Bash, bash, "rm x"), O::Deny);
    EXPECT_EQ(eval(allow_then_deny_rm, ShellKind::Bash, bash, "ls"), O::Allow);
    // Both rules match "rm x", and the "*" Allow comes last, so the earlier Deny is overridden.
    EXPECT_EQ(eval(deny_rm_then_allow, ShellKind::Bash, bash, "rm x"), O::Allow);
    EXPECT_EQ(eval({rule("Bash", O::Allow, "git")}, ShellKind::Bash, bash, "git push origin main"), O::Allow);
    // The sole rule is an Allow, so Deny can come only from the branch for commands that cannot be
    // analysed: the pipe makes it one.
    EXPECT_EQ(eval({rule("Bash", O::Allow, "git")}, ShellKind::Bash, bash, "ls | grep x"), O::Deny);
    EXPECT_EQ(eval({rule("Bash", O::Allow, "Git")}, ShellKind::Bash, bash, "git status"), O::NoMatch);
    // The rule's three words must survive in the derived prefix, or be matched against the command
    // itself, for this to be allowed.
    EXPECT_EQ(eval({rule("shell", O::Allow, "npm run build")}, ShellKind::Bash, bash, "npm run build --prod"),
              O::Allow);
    // Neither "ls" nor "dir" begins with the rule's text, so the derivation has to turn these
    // aliases into the full command name; the upper-case GCI shows that case does not matter
    // there.
    for (const char* command : {"ls", "dir", "GCI -Recurse"})
        EXPECT_EQ(eval({rule("PowerShell", O::Allow, "get-childitem")}, ShellKind::PowerShell, pwsh, command),
                  O::Allow)
            << command;
    // Although "ls" alone is allowed by this rule, piping it into another command is not.
    EXPECT_EQ(eval({rule("PowerShell", O::Allow, "get-childitem")}, ShellKind::PowerShell, pwsh, "ls | rm x"),
              O::Deny);
}

}  // namespace
}  // namespace orvik::executor
