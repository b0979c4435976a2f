// The fish completion script: a state function that follows the parser's rules, then one `complete` line per entry.
#include "completion/completion_parts.hpp"

#include <fmt/format.h>

namespace orvik::cli::completion {
namespace {

// `commandline -opc` gives the tokens before the cursor, without the word being typed; the program
// name is then removed. `skip` passes over an option's value, so `--model chat` stays in top. The
// first matching case wins, hence value options come before '-*' and subcommand names before '*'.
// A positional word after completion or help adds -done to the state, so their argument is offered
// once. The printed state is what the conditions of the `complete` lines test.
constexpr std::string_view kStateFunction = R"FISH(# Where the command line stands: top (a subcommand may begin), top-word
# (after a prompt word), rest (after --), or the subcommand's name.
function __orvik_state
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l state top
    set -l skip 0
    for word in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        switch $state
            case top top-word
                switch $word
                    case --
                        set state rest
                    case @TOP_VALUE_OPTIONS@
                        set skip 1
                        set state top
                    case '-*'
                        set state top
                    case @SUBCOMMANDS@
                        if test $state = top
                            set state $word
                        end
                    case '*'
                        set state top-word
                end
            case rest
            case completion help
                switch $word
                    case @SUB_VALUE_OPTIONS@
                        set skip 1
                    case '-*'
                    case '*'
                        set state $state-done
                end
            case '*'
                switch $word
                    case @SUB_VALUE_OPTIONS@
                        set skip 1
                end
        end
    end
    echo $state
end

function __orvik_state_in
    contains -- (__orvik_state) $argv
end

)FISH";

// Inside fish single quotes a quote is written with a backslash before it.
std::string fish_quoted(std::string_view text) { return single_quoted(text, "\\'"); }

// Writes one `complete` line that is active while `condition` succeeds. The condition goes into
// double quotes, so it must not hold any itself.
std::string option_line(const OptionSpec& option, std::string_view condition) {
    std::string line = fmt::format("complete -c orvik -n \"{}\"", condition);
    if (option.short_name) line += fmt::format(" -s {}", option.short_name);
    line += fmt::format(" -l {} -d {}", option.long_name, fish_quoted(option.help));
    // -r says that a value must follow. -f then turns file names off and -a lists the choices,
    // while -F asks for file names. The general takes_value() test comes last, for values with
    // nothing to suggest; a flag gets none of these.
    if (option.kind == ValueKind::Choice)
        line += fmt::format(" -r -f -a \"{}\"", fmt::join(option.choices, " "));
    else if (option.kind == ValueKind::Path)
        line += " -r -F";
    else if (option.takes_value())
        line += " -r -f";
    return line + "\n";
}

}  // namespace

std::string fish_script() {
    std::string subs = subcommand_words();
    // A fish `case` takes several patterns separated by spaces, so the names go in without further
    // change.
    std::string out = fill(kStateFunction, {{"TOP_VALUE_OPTIONS", value_options(true, " ")},
                                            {"SUB_VALUE_OPTIONS", value_options(false, " ")},
                                            {"SUBCOMMANDS", subs}});
    // Options stay on offer after prompt words, hence both states; the subcommands below need top,
    // where one may begin.
    for (const auto* option : options_for(true)) out += option_line(*option, "__orvik_state_in top top-word");
    for (const auto& sub : subcommands())
        out += fmt::format("complete -c orvik -n \"__orvik_state_in top\" -f -a {} -d {}\n", sub.name,
                           fish_quoted(sub.help));
    for (const auto& sub : subcommands()) {
        // The script offers no options after `help`, just the subcommand names added further down.
        if (sub.id == SubcommandId::Help) continue;
        // {0} is used twice: for completion this gives `__orvik_state_in completion
        // completion-done`, so options are still offered after the shell name.
        const std::string condition = fmt::format("__orvik_state_in {0} {0}-done", sub.name);
        for (const auto* option : options_for(false)) out += option_line(*option, condition);
    }
    // Needs the plain state, so the shells are no longer offered once one has been given.
    for (auto shell : shell_names())
        out += fmt::format("complete -c orvik -n \"__orvik_state_in completion\" -f -a {}\n", shell);
    for (const auto& sub : subcommands())
        out += fmt::format("complete -c orvik -n \"__orvik_state_in help\" -f -a {} -d {}\n", sub.name,
                           fish_quoted(sub.help));
    // With no candidates of its own, this line just turns off file names where no further word is
    // expected. The states top-word and rest are left out, so prompt text can still complete to
    // files. The names are fixed here and do not follow the subcommand table.
    out += "complete -c orvik -n \"__orvik_state_in chat serve completion-done help-done\" -f\n";
    return out;
}

}  // namespace orvik::cli::completion
