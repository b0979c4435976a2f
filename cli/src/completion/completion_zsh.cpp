// The zsh completion script: _arguments specs for the top level and each subcommand.
#include "completion/completion_parts.hpp"

#include <fmt/format.h>

namespace orvik::cli::completion {
namespace {

// The text lands inside a single-quoted zsh spec where brackets and colons are delimiters, so
// those get a backslash. A quote cannot be escaped within single quotes: it closes the string,
// adds an escaped quote and reopens it. "it's [x]" becomes it'\''s \[x\].
std::string escape_help(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else if (c == '[' || c == ']' || c == ':' || c == '\\' || c == '$' || c == '`')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

// The last field of a value spec: a Choice lists its words, as in (deepseek mock), and a Path
// calls zsh's _files. For other kinds it stays empty, but the spec still tells zsh that a value
// follows.
std::string action(const OptionSpec& option) {
    switch (option.kind) {
        case ValueKind::Choice: return fmt::format("({})", fmt::join(option.choices, " "));
        case ValueKind::Path: return "_files";
        default: return "";
    }
}

// One _arguments spec line per spelling; the spellings of one option exclude each other.
std::string specs(bool top) {
    std::string out;
    for (const auto* option : options_for(top)) {
        const std::string help = escape_help(option->help);
        const std::string long_form = fmt::format("--{}", option->long_name);
        // Tested first, so an option with a value is emitted by its long name only. The "=" lets
        // the value follow in the same word or in the next one.
        if (option->takes_value()) {
            out += fmt::format("'{}=[{}]:{}:{}' \\\n", long_form, help, option->value_name, action(*option));
        } else if (option->short_name) {
            // For q and quiet this gives '(-q --quiet)-q[...]' and '(-q --quiet)--quiet[...]'; the
            // parentheses list what is no longer offered once either is typed.
            out += fmt::format("'(-{0} {1})-{0}[{2}]' \\\n'(-{0} {1}){1}[{2}]' \\\n", option->short_name, long_form,
                               help);
        } else {
            out += fmt::format("'{}[{}]' \\\n", long_form, help);
        }
    }
    return out;
}

// _describe splits each entry at the first unescaped colon, so colons in the help must be escaped.
std::string command_list() {
    std::string out;
    for (const auto& sub : subcommands())
        out += fmt::format("'{}:{}' \\\n", sub.name, escape_help(sub.help));
    return out;
}

// The "*:::" spec narrows words to what follows the subcommand. The script puts the subcommand
// back in front and moves CURRENT by one, so the nested _arguments sees it as the command name:
// for "orvik chat -", words becomes (chat -) and CURRENT 2. The closing test runs the function
// when the file is autoloaded and registers it when the file is sourced.
constexpr std::string_view kZshTemplate = R"ZSH(#compdef orvik

autoload -U is-at-least

_orvik() {
    typeset -A opt_args
    typeset -a _arguments_options
    local ret=1

    if is-at-least 5.2; then
        _arguments_options=(-s -S -C)
    else
        _arguments_options=(-s -C)
    fi

    local context curcontext="$curcontext" state line
    _arguments "${_arguments_options[@]}" \
@TOP_SPECS@":: :_orvik_commands" \
"*::: :->orvik" \
&& ret=0
    case $state in
    (orvik)
        words=($line[1] "${words[@]}")
        (( CURRENT += 1 ))
        curcontext="${curcontext%:*:*}:orvik-command-$line[1]:"
        case $line[1] in
            (chat|serve)
_arguments "${_arguments_options[@]}" \
@SUB_SPECS@&& ret=0
;;
            (completion)
_arguments "${_arguments_options[@]}" \
@SUB_SPECS@':shell:(@SHELLS@)' \
&& ret=0
;;
            (help)
_arguments "${_arguments_options[@]}" \
":: :_orvik_commands" \
&& ret=0
;;
        esac
    ;;
    esac
    return ret
}

(( $+functions[_orvik_commands] )) ||
_orvik_commands() {
    # After a lone -- every word is a prompt word.
    local -a before; before=(${words[1,CURRENT-1]})
    (( ${before[(I)--]} )) && return 1
    local commands; commands=(
@COMMANDS@    )
    _describe -t commands 'orvik commands' commands "$@"
}

if [ "$funcstack[1]" = "_orvik" ]; then
    _orvik "$@"
else
    compdef _orvik orvik
fi
)ZSH";

}  // namespace

// Each generated spec ends in a backslash and newline, so it joins the _arguments call around its
// placeholder; without that the call would end early.
std::string zsh_script() {
    return fill(kZshTemplate, {{"TOP_SPECS", specs(true)},
                               {"SUB_SPECS", specs(false)},
                               {"SHELLS", fmt::format("{}", fmt::join(shell_names(), " "))},
                               {"COMMANDS", command_list()}});
}

}  // namespace orvik::cli::completion
