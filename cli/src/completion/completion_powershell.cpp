// The PowerShell completion script: a native argument completer that walks the words like the parser does.
#include "completion/completion_parts.hpp"

#include <fmt/format.h>

namespace orvik::cli::completion {
namespace {

// Returns the text with its surrounding quotes, so callers insert it bare. A PowerShell
// single-quoted string expands nothing and has one escape, the doubled quote: don't becomes
// 'don''t'.
std::string ps_quoted(std::string_view text) { return single_quoted(text, "''"); }

// Emits the top-level options or the subcommand ones, one CompletionResult per spelling, with the
// help text as its tooltip. The list text drops the dashes, and since the script sorts by
// ListItemText, --quiet is ordered under "quiet". Names go between the quotes unescaped, so they
// must not contain a single quote; only the help is escaped.
std::string results(bool top, std::string_view indent) {
    std::string out;
    for (const auto* option : options_for(top)) {
        const std::string help = ps_quoted(option->help);
        const std::string long_form = fmt::format("--{}", option->long_name);
        out += fmt::format("{}[CompletionResult]::new('{}', '{}', [CompletionResultType]::ParameterName, {})\n",
                           indent, long_form, option->long_name, help);
        if (option->short_name)
            out += fmt::format("{}[CompletionResult]::new('-{}', '{}', [CompletionResultType]::ParameterName, {})\n",
                               indent, option->short_name, option->short_name, help);
    }
    return out;
}

// Values have no help text, so the word itself serves as completion, list text and tooltip. The
// words are not escaped and must hold no single quote.
std::string values(std::span<const std::string_view> words, std::string_view indent) {
    std::string out;
    for (auto w : words)
        out += fmt::format("{}[CompletionResult]::new('{}', '{}', [CompletionResultType]::ParameterValue, '{}')\n",
                           indent, w, w, w);
    return out;
}

// Subcommands are offered as ParameterValue because they are plain words, not dashed options.
std::string subcommand_results(std::string_view indent) {
    std::string out;
    for (const auto& sub : subcommands())
        out += fmt::format("{}[CompletionResult]::new('{}', '{}', [CompletionResultType]::ParameterValue, {})\n",
                           indent, sub.name, sub.name, ps_quoted(sub.help));
    return out;
}

// Turns space-separated words into a PowerShell array literal: "chat serve" becomes @('chat',
// 'serve'). Empty input gives @(), which -contains can still search. Words must be parted by
// single spaces, as two in a row would add an empty element.
std::string powershell_list(std::string_view words) {
    std::string out;
    std::size_t start = 0;
    while (start < words.size()) {
        auto end = words.find(' ', start);
        if (end == std::string_view::npos) end = words.size();
        out += fmt::format("{}{}", out.empty() ? "" : ", ", ps_quoted(words.substr(start, end - start)));
        // After the last word end equals the size, so start moves one past it and the loop stops.
        start = end + 1;
    }
    return "@(" + out + ")";
}

// The loop starts at 1 to skip the command name and stops before the word being completed. An
// option that takes a value sets $valueOf, and the next word clears it; if it is still set after
// the loop, the cursor is on that value and only its choices are offered. For "orvik --model chat
// " the word chat is consumed as the model, so the state stays top and subcommands are still
// offered. Several placeholders share a line with the closing brace because their text already
// ends in a newline.
constexpr std::string_view kPowershellTemplate = R"PS(using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName 'orvik' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $topValues = @TOP_VALUE_OPTIONS@
    $subValues = @SUB_VALUE_OPTIONS@
    $subcommands = @SUBCOMMANDS@
    # State: top (a subcommand may begin), top-word (after a prompt word),
    # rest (after --), or the subcommand's name.
    $state = 'top'
    $valueOf = ''
    $positionals = 0
    $elements = $commandAst.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element.Extent.StartOffset -ge $cursorPosition) { break }
        if ($element.Extent.EndOffset -ge $cursorPosition -and $wordToComplete -ne '') { break }
        $word = $element.Extent.Text
        if ($valueOf -ne '') { $valueOf = ''; continue }
        if ($state -eq 'rest') { continue }
        if ($state -eq 'top' -or $state -eq 'top-word') {
            if ($word -eq '--') { $state = 'rest' }
            elseif ($topValues -contains $word) { $valueOf = $word; $state = 'top' }
            elseif ($word.StartsWith('-')) { $state = 'top' }
            elseif ($state -eq 'top' -and $subcommands -contains $word) { $state = $word }
            else { $state = 'top-word' }
        }
        elseif ($subValues -contains $word) { $valueOf = $word }
        elseif (-not $word.StartsWith('-')) { $positionals++ }
    }

    $completions = @(
        if ($valueOf -ne '') {
@CHOICE_BRANCHES@        }
        elseif ($state -eq 'top') {
@TOP_RESULTS@@SUBCOMMAND_RESULTS@        }
        elseif ($state -eq 'top-word') {
@TOP_RESULTS@        }
        elseif ($state -eq 'help') {
            if ($positionals -eq 0) {
@SUBCOMMAND_RESULTS@            }
        }
        elseif ($state -eq 'chat' -or $state -eq 'serve' -or $state -eq 'completion') {
@SUB_RESULTS@            if ($state -eq 'completion' -and $positionals -eq 0) {
@SHELLS@            }
        }
    )

    $completions.Where{ $_.CompletionText -like "$wordToComplete*" } |
        Sort-Object -Property ListItemText
}
)PS";

// One branch per option with a fixed set of choices. Options of other kinds get no branch, so the
// script offers nothing while their value is being typed.
std::string powershell_choice_branches() {
    std::string out;
    for (const auto& option : options()) {
        if (option.kind != ValueKind::Choice) continue;
        // Doubled braces are fmt's escape for the literal braces of the PowerShell block. The
        // comparison uses the long spelling, which is what the value option lists contain.
        out += fmt::format("            if ($valueOf -eq '--{}') {{\n{}            }}\n", option.long_name,
                           values(option.choices, "                "));
    }
    return out;
}

}  // namespace

// The lists steer the script's word walk and the result blocks are what it offers. Both come from
// the same command definition, so a new option reaches both. The separator passed to value_options
// must stay a space, since powershell_list splits on it.
std::string powershell_script() {
    return fill(kPowershellTemplate, {{"TOP_VALUE_OPTIONS", powershell_list(value_options(true, " "))},
                                      {"SUB_VALUE_OPTIONS", powershell_list(value_options(false, " "))},
                                      {"SUBCOMMANDS", powershell_list(subcommand_words())},
                                      {"CHOICE_BRANCHES", powershell_choice_branches()},
                                      {"SHELLS", values(shell_names(), "                ")},
                                      {"TOP_RESULTS", results(true, "            ")},
                                      {"SUB_RESULTS", results(false, "            ")},
                                      {"SUBCOMMAND_RESULTS", subcommand_results("            ")}});
}

}  // namespace orvik::cli::completion
