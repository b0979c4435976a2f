/*
 * Runs git command texts through the Bash and PowerShell readers and checks that each yields the
 * one finding expected of it. A table pairs each text with the function that reads it, and
 * summary() folds the three flags of the returned GitSubmoduleLook into one value to compare. The
 * second test leaves out the judge of git's arguments and calls read_powershell_words directly, so
 * a failure there points to the splitting of words and not to the reading of options.
 */
#include "bash_security/git_submodule_look.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bash_security/powershell_words.hpp"

namespace orvik::bash_security {
namespace {

enum class Look { None, Unknown, Shows, Describes };

// The order is a ranking: words_unknown hides the other two flags, and shows_changes hides
// describes_work_tree. A row that expects Shows therefore also proves the words were known, but
// says nothing of describes_work_tree; only None proves all three flags false.
Look summary(const GitSubmoduleLook& look) {
    if (look.words_unknown) return Look::Unknown;
    if (look.shows_changes) return Look::Shows;
    if (look.describes_work_tree) return Look::Describes;
    return Look::None;
}

// Both shells reach one judge of git's words; PowerShell's quoting, escapes
// and ways of starting git must not hide an option from it.
TEST(GitSubmoduleLook, EachShellsSpellingsReachTheSameJudge) {
    // Each text passes through C++ escapes first and the shell's own quoting second. In the `u{64}
    // row C++ changes nothing there, and PowerShell reads character 0x64, a "d", which completes
    // --submodule=diff.
    const struct {
        GitSubmoduleLook (*look)(std::string_view);
        std::string command;
        Look expected;
    } cases[] = {
        {bash_git_submodule_look, "git diff --ignore-submodules=dirty", Look::Shows},
        {bash_git_submodule_look, "git describe --broken", Look::Describes},
        {bash_git_submodule_look, "git diff --ignore-submodules", Look::None},
        {powershell_git_submodule_look, "git diff --ignore-submodules=dirty", Look::Shows},
        {powershell_git_submodule_look, "git status --ignore-sub=untracked", Look::Shows},
        {powershell_git_submodule_look, "GIT.exe show --submodule=diff", Look::Shows},
        {powershell_git_submodule_look, "& git diff '--submodule=diff'", Look::Shows},
        {powershell_git_submodule_look, "&'C:\\Program Files\\Git\\cmd\\git.exe' diff \"--submodule=diff\"",
         Look::Shows},
        {powershell_git_submodule_look, ". /usr/bin/git log --ignore-submodules='none'", Look::Shows},
        {powershell_git_submodule_look, "g`it diff --submodule`=d`iff", Look::Shows},
        {powershell_git_submodule_look, "git diff \"--submodule=`u{64}iff\"", Look::Shows},
        {powershell_git_submodule_look, "git diff \u2018--submodule=diff\u2019", Look::Shows},
        {powershell_git_submodule_look, "git log --format='a;b|c' --submodule=diff", Look::Shows},
        {powershell_git_submodule_look, "git diff `\n  --submodule=diff 2>$null", Look::Shows},
        {powershell_git_submodule_look, "Get-Content x | git describe --dirty", Look::Describes},
        {powershell_git_submodule_look, "Get-Location && git describe --broken", Look::Describes},
        {powershell_git_submodule_look, "git diff --ignore-submodules --submodule=log 2>&1", Look::None},
        {powershell_git_submodule_look, "git diff '--ignore-submodules=all'", Look::None},
        {powershell_git_submodule_look, "Write-Output '--submodule=diff'; Get-Content git", Look::None},
        {powershell_git_submodule_look, "Get-ChildItem .git", Look::None},
        // Words PowerShell evaluates, or git started by another program.
        {powershell_git_submodule_look, "git diff \"--submodule=$kind\"", Look::Unknown},
        {powershell_git_submodule_look, "git diff @options", Look::Unknown},
        {powershell_git_submodule_look, "git diff --% --submodule=diff", Look::Unknown},
        {powershell_git_submodule_look, "git diff -- --submodule=diff", Look::Unknown},
        {powershell_git_submodule_look, "git diff --submodule=diff,log", Look::Unknown},
        {powershell_git_submodule_look, "git diff (Get-Option)", Look::Unknown},
        {powershell_git_submodule_look, "git diff 'open", Look::Unknown},
        {powershell_git_submodule_look, "& $git diff", Look::Unknown},
        {powershell_git_submodule_look, "Start-Process git -ArgumentList '--submodule=diff'", Look::Unknown},
        {powershell_git_submodule_look, "cmd /c \"G\"\"it\" diff", Look::Unknown},
        {powershell_git_submodule_look, "Start-Process 'c:\\git\\bin\\g`it.exe'", Look::Unknown},
        {powershell_git_submodule_look, "Remove-Item x", Look::None},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed command tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(summary(c.look(c.command)), c.expected) << c.command;
}

TEST(PowerShellWords, WordsAsANativeProgramGetsThem) {
    // The backtick and t become a tab, a doubled quote inside quotes of its own kind becomes one,
    // and the redirection 3>$null leaves no argument behind.
    const auto commands = read_powershell_words("&  'a b'  x`ty 'it''s' \"say \"\"hi\"\"\" 3>$null | next;last");
    ASSERT_TRUE(commands);
    // The pipe and the semicolon each end a command, which makes three. ASSERT stops the test
    // here, as the indexes below would otherwise read past the end.
    ASSERT_EQ(commands->size(), 3u);
    EXPECT_EQ((*commands)[0].name, "a b");
    EXPECT_EQ((*commands)[0].arguments, (std::vector<std::string>{"x\ty", "it's", "say \"hi\""}));
    EXPECT_TRUE((*commands)[0].known);
    EXPECT_EQ((*commands)[1].name, "next");
    EXPECT_EQ((*commands)[2].text, "last");
}

}  // namespace
}  // namespace orvik::bash_security
