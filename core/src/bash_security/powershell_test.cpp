/*
 * Pins down how PowerShell text is judged, from the final verdict down to the splitting and naming
 * steps beneath it. The table tests hand rows of command and expected reason to one shared runner,
 * which compares the whole reason string, so a row also fixes which rule answers first when
 * several could. The last two tests call the splitter and the cmdlet lookup directly, to fix the
 * intermediate results that a verdict alone would not show. Rewording a reason therefore means
 * changing the rows that quote it.
 */
#include "bash_security/powershell.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace orvik::bash_security {
namespace {

// Both members are views and own nothing, so the text behind a row must outlive the run_table
// call. Literals do; DeepNesting keeps its built strings in locals for the same purpose.
struct Case {
    std::string_view command;
    std::string_view reason;  // empty: runs without approval
};

void run_table(std::span<const Case> cases) {
    // A command that runs without approval yields no reason, which value_or turns into the empty
    // string used in the rows. EXPECT_EQ carries on after a mismatch, so one run reports every
    // failing row, and the printed command tells rows apart that all fail on this same line.
    for (const auto& c : cases)
        EXPECT_EQ(classify_powershell_command(c.command).value_or(""), c.reason) << "command: " << c.command;
}

// The rows fix precedence as well as outcome: `pwsh -enc AAAA` gets the encoded-or-bypass reason,
// while `pwsh -Command Get-Date` gets the plainer nested-process one. They also fix the name that
// is reported: `rm -Recurse -Force` is reported as Remove-Item, but `iex` keeps its own name and
// does not get the invoke-expression reason.
TEST(ClassifyPowerShellCommand, BaseRules) {
    // `& Get-Date` and `& .\build.ps1` are judged by their literal name, whereas a variable or a
    // quoted path after `&` is dynamic. In the Select-String row the bar inside the quotes still
    // splits the text, so the second piece is judged as a command called `b f`.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"ls", ""},
        {"dir", ""},
        {"gci", ""},
        {"Get-ChildItem -Recurse", ""},
        {"GET-CHILDITEM", ""},
        {"cat a.txt", ""},
        {"type a.txt", ""},
        {"Get-Item x", ""},
        {"test-path x", ""},
        {"Get-FileHash x", ""},
        {"Resolve-Path x", ""},
        {"Get-Service", ""},
        {"Get-ChildItem | Select-String foo", ""},
        {"pwd; gl", ""},
        {"Get-Process > $null", ""},
        {"$x = 1", "PowerShell assignment requires review"},
        {"  $x=1", "PowerShell assignment requires review"},
        {"Get-Process > out.txt", "PowerShell output redirection requires review"},
        {"Invoke-Expression 'x'", "invoke-expression requires review"},
        {"iex 'x'", "iex is not provably read-only"},
        {"& $cmd", "dynamic PowerShell command requires review"},
        {"& 'C:\\tools\\x.exe'", "dynamic PowerShell command requires review"},
        {"& Get-Date", "get-date is not provably read-only"},
        {"& .\\build.ps1", ".\\build.ps1 is not provably read-only"},
        {"pwsh -enc AAAA", "nested PowerShell encoded or bypass command requires review"},
        {"powershell -ExecutionPolicy Bypass -File x.ps1", "nested PowerShell encoded or bypass command requires review"},
        {"pwsh -Command Get-Date", "nested PowerShell process requires review"},
        {"rm -Recurse -Force dir", "Remove-Item -Recurse -Force requires review"},
        {"Remove-Item x", "Remove-Item is not provably read-only"},
        {"Start-Process notepad -Verb RunAs", "Start-Process -Verb RunAs requires review"},
        {"Start-Process notepad", "start-process is not provably read-only"},
        {"Add-Content $PROFILE x", "PowerShell profile writes require review"},
        {"New-Service x", "new-service requires review"},
        {"Select-String 'a|b' f", "b f is not provably read-only"},
        {"Get-Content (", "PowerShell parse failed: PowerShell parse error"},
    };
    run_table(cases);
}

TEST(ClassifyPowerShellCommand, ClosedHoles) {
    // The outer cmdlets here would pass on their own; the construct nested in or chained to them
    // decides, and the reason quotes its syntax kind. Plain variables, in or out of double quotes,
    // pass because expanding them is not one of the refused constructs. `$nullx` and `$NULL` show
    // that the sink must be spelled exactly `$null`. A lone carriage return fails to parse, while
    // a carriage return with a line feed yields two commands that are both judged.
    const Case cases[] = {
        {"Get-Content x && Remove-Item y", "PowerShell construct `pipeline_chain_tail` requires review"},
        {"Get-Content x || Remove-Item y", "PowerShell construct `pipeline_chain_tail` requires review"},
        {"Write-Output (Remove-Item x)", "PowerShell construct `parenthesized_expression` requires review"},
        {"Write-Output \"$(Remove-Item x)\"", "PowerShell construct `sub_expression` requires review"},
        {"Write-Output $(Remove-Item x)", "PowerShell construct `sub_expression` requires review"},
        {"Write-Output $x.Delete()", "PowerShell construct `argument_list` requires review"},
        {"Write-Output @{a = Remove-Item x}", "PowerShell construct `hash_literal_expression` requires review"},
        {"Get-ChildItem @(Remove-Item x)", "PowerShell construct `array_expression` requires review"},
        {"Get-Content { Remove-Item x }", "PowerShell construct `script_block_expression` requires review"},
        {"Write-Output $x", ""},
        {"Write-Output \"hello $name\"", ""},
        {"Get-ChildItem -Path $env:TEMP", ""},
        // Every redirect must go to $null.
        {"Get-Process > $null; Get-Content a > out.txt", "PowerShell output redirection requires review"},
        {"Get-Process *>$null; Get-Content a *>out.txt", "PowerShell output redirection requires review"},
        {"Get-Process > $null; ls 2>&1", "PowerShell output redirection requires review"},
        {"ls 2>&1", "PowerShell output redirection requires review"},
        {"Get-Process > $NULL", "PowerShell output redirection requires review"},
        {"Get-Process > $nullx", "PowerShell output redirection requires review"},
        {"Get-Content < x", "PowerShell input redirection requires review"},
        {"Get-Process *>$null", ""},
        {"Get-Process > $null; Get-Service > $null", ""},
        // A carriage return ends a statement.
        {"Get-Content x\rRemove-Item y", "PowerShell parse failed: PowerShell parse error"},
        {"Get-Content x\r\nRemove-Item y", "Remove-Item is not provably read-only"},
        {"Get-Content x\r\nGet-Item y", ""},
    };
    run_table(cases);
}

// Each redirect is judged on its own: one to $null passes, with or without
// a space, whatever the stream; any other needs review. A null sink is no argument.
TEST(ClassifyPowerShellCommand, NullSinks) {
    // `src 2>$null *> $null` passes because both redirects qualify, while `2>&1 > $null` fails on
    // the stream merge even though the last target is the null sink. `x.txt>$null` checks that the
    // operator ends a word without a blank before it.
    const Case cases[] = {
        {"Get-ChildItem > $null", ""},
        {"Get-ChildItem >$null", ""},
        {"Get-ChildItem >> $null", ""},
        {"Get-ChildItem >>$null", ""},
        {"Get-ChildItem 2> $null", ""},
        {"Get-ChildItem 2>$null", ""},
        {"Get-ChildItem *> $null", ""},
        {"Get-ChildItem *>$null", ""},
        {"Get-ChildItem src 2>$null *> $null", ""},
        {"Get-Content x.txt>$null", ""},
        {"Get-ChildItem > $null; Get-ChildItem > out.txt", "PowerShell output redirection requires review"},
        {"Get-ChildItem 2> err.txt", "PowerShell output redirection requires review"},
        {"Get-ChildItem *>out.txt", "PowerShell output redirection requires review"},
        {"Get-ChildItem >> log.txt", "PowerShell output redirection requires review"},
        {"Get-ChildItem 2>&1 > $null", "PowerShell output redirection requires review"},
    };
    run_table(cases);
}

// Reading from another computer connects to it: UNC paths in any spelling, -ComputerName.
TEST(ClassifyPowerShellCommand, ReadsFromAnotherComputer) {
    // The reason quotes the cmdlet as typed but the argument after normalising: quotes and
    // backticks are gone and the long dashes have become `-`. `-Comp` counts as a prefix of
    // -ComputerName for Get-Service, yet `Select-String -co 2 x` passes, so the match depends on
    // the cmdlet. The http row passes although it contains `//`, and Remove-Item is refused for
    // its name before its remote path matters.
    const Case cases[] = {
        {"Get-Content \\\\host\\share\\x", "Get-Content argument `\\\\host\\share\\x` reaches another computer"},
        {"gc //host/share/x", "gc argument `//host/share/x` reaches another computer"},
        {"Test-Path '\\\\host\\share'", "Test-Path argument `\\\\host\\share` reaches another computer"},
        {"gci -Path:\\\\host\\c$", "gci argument `-Path:\\\\host\\c$` reaches another computer"},
        {"Get-Item FileSystem::\\\\host\\x", "Get-Item argument `FileSystem::\\\\host\\x` reaches another computer"},
        {"Get-Content \\\\?\\UNC\\host\\x", "Get-Content argument `\\\\?\\UNC\\host\\x` reaches another computer"},
        {"Get-Process -ComputerName host", "Get-Process argument `-ComputerName` reaches another computer"},
        {"gps -cn host", "gps argument `-cn` reaches another computer"},
        {"get-service -Comp:host", "get-service argument `-Comp:host` reaches another computer"},
        // Every device path can reach another computer.
        {"Get-Content \\\\?\\C:\\x", "Get-Content argument `\\\\?\\C:\\x` reaches another computer"},
        {"Get-Content \\\\.\\pipe\\x", "Get-Content argument `\\\\.\\pipe\\x` reaches another computer"},
        {"Get-Content \\\\?\\GLOBALROOT\\Device\\Mup\\host\\s\\x",
         "Get-Content argument `\\\\?\\GLOBALROOT\\Device\\Mup\\host\\s\\x` reaches another computer"},
        {"Get-Content \\??\\UNC\\host\\s", "Get-Content argument `\\??\\UNC\\host\\s` reaches another computer"},
        // The spellings PowerShell reads as dashes, quotes and escapes.
        {"Get-Process \u2013ComputerName host", "Get-Process argument `-ComputerName` reaches another computer"},
        {"Get-Process \u2014cn host", "Get-Process argument `-cn` reaches another computer"},
        {"Get-Service \u2015Comp:host", "Get-Service argument `-Comp:host` reaches another computer"},
        {"gc \u2013LiteralPath:\\\\host\\share", "gc argument `-LiteralPath:\\\\host\\share` reaches another computer"},
        {"gc \u2018\\\\host\\s\\x\u2019", "gc argument `\\\\host\\s\\x` reaches another computer"},
        {"gc \u201c\\\\host\\s\\x\u201d", "gc argument `\\\\host\\s\\x` reaches another computer"},
        {"gc \\`\\host\\share", "gc argument `\\\\host\\share` reaches another computer"},
        {"gc `\\`\\host\\share", "gc argument `\\\\host\\share` reaches another computer"},
        {"Remove\u2013Item x", "Remove-Item is not provably read-only"},
        {"rm \u2013Recurse \u2014Force dir", "Remove-Item -Recurse -Force requires review"},
        {"Get-Content \u2018a b\u2019 \u201cc\u201d", ""},
        {"Select-String -co 2 x", ""},
        {"Write-Output 'http://example.com'", ""},
        {"Remove-Item \\\\host\\x", "Remove-Item is not provably read-only"},
    };
    run_table(cases);
}

// Deeply nested input is answered, not a stack overflow.
TEST(ClassifyPowerShellCommand, DeepNesting) {
    // Each string makes one expression tens of thousands of levels long, enough to exhaust the
    // stack of a walk that recurses once per level.
    std::string members = "Write-Output $a";
    for (int i = 0; i < 100000; ++i) members += ".b";
    std::string negations;
    for (int i = 0; i < 50000; ++i) negations += "-not ";
    negations += "$a";
    // The same long chain, now ending in a method call: its length must not hide the argument
    // list, which gets the same reason as the short `$x.Delete()`.
    std::string inner = "Write-Output $a";
    for (int i = 0; i < 100000; ++i) inner += ".b";
    inner += ".Delete()";
    // The rows view the three strings above, so those must not change from here on. In the second
    // row the leading `-not` is taken for the command name.
    const Case cases[] = {
        {members, ""},
        {negations, "-not is not provably read-only"},
        {inner, "PowerShell construct `argument_list` requires review"},
    };
    run_table(cases);
}

TEST(ParsePowerShell, SplitsTheTextNotTheTree) {
    auto commands = parse_powershell("  Select-String 'a|b' f ; & $x | gci \"-Path\" 'a b' ; '' | gc\n");
    // ASSERT rather than EXPECT, because the comparison below dereferences the result and must not
    // run without one.
    ASSERT_TRUE(commands) << commands.error();
    // The bar inside 'a|b' cuts the first command after `a`. The rest, `b' f`, opens a quote that
    // swallows the blank, so it becomes the single name `b f`. The last flag is true for a command
    // that follows a bar, the one before it for a name that is not literal. A segment of empty
    // quotes keeps its raw text as its name.
    const std::vector<PowerShellCommand> expected = {
        {"Select-String", {"a"}, false, false},
        {"b f", {}, false, true},
        {"$x", {}, true, false},
        {"gci", {"-Path", "a b"}, false, true},
        {"''", {}, false, false},
        {"gc", {}, false, true},
    };
    EXPECT_EQ(*commands, expected);
    // Blank text is an empty list, not an error.
    EXPECT_TRUE(parse_powershell(" ")->empty());
    // After the call operator a name that begins with a digit counts as dynamic; `&& _x` does not.
    EXPECT_TRUE(split_powershell_segment(" & 1x ")->dynamic);
    EXPECT_FALSE(split_powershell_segment("&& _x")->dynamic);
    EXPECT_EQ(split_powershell_segment("\"\""), std::nullopt);
    EXPECT_EQ(parse_powershell("Get-Content (").error(), "PowerShell parse error");
}

TEST(PowerShellCanonicalCmdlet, AliasesAndLowerCase) {
    // An alias gives the cmdlet in its mixed-case spelling, in whatever case it was typed, but
    // Get-Item comes back in lower case. Code that compares the result must expect both forms.
    EXPECT_EQ(powershell_canonical_cmdlet("GCI"), "Get-ChildItem");
    EXPECT_EQ(powershell_canonical_cmdlet("del"), "Remove-Item");
    EXPECT_EQ(powershell_canonical_cmdlet("Get-Item"), "get-item");
    EXPECT_EQ(powershell_canonical_cmdlet("Select-String"), "Select-String");
    EXPECT_TRUE(is_read_only_cmdlet({"get-item", {}, false}));
    EXPECT_FALSE(is_read_only_cmdlet({"Set-Content", {}, false}));
}

}  // namespace
}  // namespace orvik::bash_security
