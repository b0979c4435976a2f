/*
 * Pins down how one command line is reduced to its rule prefix, for Bash-like shells and for
 * PowerShell. The two table tests compare whole CommandPrefix values, so the text of a known
 * prefix counts as well as which of the three states comes back. The other two tests check word
 * splitting and the assignment test by themselves.
 */
#include "bash_security/prefix.hpp"

#include <gtest/gtest.h>

namespace orvik::bash_security {
namespace {

CommandPrefix known(std::string text) { return {CommandPrefix::Known{std::move(text)}}; }
const CommandPrefix kAbsent{CommandPrefix::Absent{}};
const CommandPrefix kUnanalysable{CommandPrefix::Unanalysable{}};

// How many words stay depends on the program and on what follows: `npm run build --prod` keeps
// three, `npm install lodash` one, and `git -C x log` stops at `git`, where an option stands
// before the subcommand. Leading assignments stay in the prefix.
TEST(ShellRulePrefix, Table) {
    const std::pair<std::string_view, CommandPrefix> cases[] = {
        {"git status --short", known("git status")},
        {"FOO=1 git status", known("FOO=1 git status")},
        {"git -C x log", known("git")},
        {"git status log", known("git status log")},
        {"npm run build --prod", known("npm run build")},
        {"npm install lodash", known("npm")},
        {"FOO=1 npm test", known("FOO=1 npm")},
        {"node server.js --port 8080", known("node server.js")},
        {"ruby -w x.rb", known("ruby")},
        {"cargo build --release", known("cargo build")},
        {"python3 -m pytest", known("python3")},
        {"go test ./pkg", known("go test")},
        {"export A=1", known("export")},
        {"echo 'a b'", known("echo")},
        {"git commit -m msg", known("git commit")},
        {"git log A=1 show", known("git log")},
        {"ls | wc -l", kUnanalysable},
        {"echo $(date)", kUnanalysable},
        {"", kUnanalysable},
        {"PATH=.; ls", kUnanalysable},
    };
    for (const auto& [command, prefix] : cases) EXPECT_EQ(shell_rule_prefix(command), prefix) << command;
}

// Aliases resolve in either letter case, while a name that is no alias comes back in lower case.
// Blank input is absent here, whereas the shell table expects unanalysable for an empty command.
TEST(PowerShellRulePrefix, Table) {
    const std::pair<std::string_view, CommandPrefix> cases[] = {
        {"ls", known("Get-ChildItem")},
        {"GCI -Recurse", known("Get-ChildItem")},
        {"Get-Item x", known("get-item")},
        {"  ", kAbsent},
        {"ls | Select-String x", kUnanalysable},
        {"ls; pwd", kUnanalysable},
        {"& $cmd", kUnanalysable},
        {"Write-Output (Remove-Item x)", kUnanalysable},
        {"Get-Content (", kUnanalysable},
    };
    for (const auto& [command, prefix] : cases) EXPECT_EQ(powershell_rule_prefix(command), prefix) << command;
}

TEST(SplitShellWords, QuotesAndEscapes) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(split_shell_words("a 'b c' \"d e\""), (Words{"a", "b c", "d e"}));
    EXPECT_EQ(split_shell_words("a\\ b \"x\\\"y\" 'p\\q'"), (Words{"a b", "x\"y", "p\\q"}));
    // Empty quoted words are dropped, so positions in the result can differ from the shell's own
    // argument positions.
    EXPECT_EQ(split_shell_words("'' \"\" x"), (Words{"x"}));
    EXPECT_EQ(split_shell_words("\"it's\" 'say \"hi\"'"), (Words{"it's", "say \"hi\""}));
    EXPECT_EQ(split_shell_words("end\\"), (Words{"end\\"}));
    EXPECT_EQ(split_shell_words("a\u3000b"), (Words{"a", "b"}));
    // An unclosed quote fails the whole split instead of yielding the words read so far.
    EXPECT_EQ(split_shell_words("'open"), std::nullopt);
    EXPECT_EQ(split_shell_words("\"open"), std::nullopt);
}

TEST(IsAssignmentWord, NameBeforeEquals) {
    EXPECT_TRUE(is_assignment_word("FOO=bar"));
    EXPECT_TRUE(is_assignment_word("FOO="));
    EXPECT_FALSE(is_assignment_word("=bar"));
    EXPECT_FALSE(is_assignment_word("--color=auto"));
    EXPECT_FALSE(is_assignment_word("plain"));
}

}  // namespace
}  // namespace orvik::bash_security
