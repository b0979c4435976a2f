// The bash completion script: a function _orvik that follows the parser's rules for where a subcommand may begin.
#include "completion/completion_parts.hpp"

namespace orvik::cli::completion {
namespace {

// The loop replays the words before the cursor. `after_word` is 1 after a prompt word, so `fix
// chat` stays a prompt, while an option resets it and `fix -q chat` enters chat. `skip` is 1 while
// a value is awaited and 2 when the current word holds both, as in `--model=x`; then compgen -P
// puts `--model=` back before the candidates. Value options must be matched before `-*`, which
// would take them as flags. The @ markers are filled in by bash_script().
constexpr std::string_view kBashTemplate = R"BASH(_orvik() {
    local cur prev word cmd="orvik" value_of="" i skip=0 after_word=0 rest=0 positionals=0
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    [[ "${cur}" == "=" ]] && cur=""

    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        if ((skip)); then
            # COMP_WORDBREAKS splits "--model=x" into "--model" "=" "x".
            [[ "${word}" == "=" ]] || skip=0
            continue
        fi
        ((rest)) && continue
        case "${cmd}" in
            orvik)
                case "${word}" in
                    --) rest=1 ;;
                    @TOP_VALUE_OPTIONS@) skip=1; value_of="${word}"; after_word=0 ;;
                    -*) after_word=0 ;;
                    @SUBCOMMANDS@)
                        if ((after_word)); then :; else cmd="orvik__${word}"; fi ;;
                    *) after_word=1 ;;
                esac ;;
            *)
                case "${word}" in
                    --) rest=1 ;;
                    @SUB_VALUE_OPTIONS@) skip=1; value_of="${word}" ;;
                    -*) ;;
                    *) ((positionals++)) ;;
                esac ;;
        esac
    done

    if [[ ${skip} -eq 0 && "${cur}" == --*=* ]]; then
        value_of="${cur%%=*}"
        cur="${cur#*=}"
        skip=2
    fi
    if ((skip)); then
        local prefix=""
        ((skip == 2)) && prefix="${value_of}="
        case "${value_of}" in
@CHOICE_CASES@            @PATH_OPTIONS@) COMPREPLY=($(compgen -P "${prefix}" -f -- "${cur}")) ;;
        esac
        return 0
    fi
    ((rest)) && return 0

    case "${cmd}" in
        orvik)
            if [[ "${cur}" == -* ]]; then
                COMPREPLY=($(compgen -W "@TOP_OPTIONS@" -- "${cur}"))
            elif ((after_word == 0)); then
                COMPREPLY=($(compgen -W "@SUBCOMMANDS_LIST@" -- "${cur}"))
            fi ;;
        orvik__completion)
            if [[ "${cur}" == -* ]]; then
                COMPREPLY=($(compgen -W "@SUB_OPTIONS@" -- "${cur}"))
            elif ((positionals == 0)); then
                COMPREPLY=($(compgen -W "@SHELLS@" -- "${cur}"))
            fi ;;
        orvik__help)
            ((positionals == 0)) && COMPREPLY=($(compgen -W "@SUBCOMMANDS_LIST@" -- "${cur}")) ;;
        *)
            COMPREPLY=($(compgen -W "@SUB_OPTIONS@" -- "${cur}")) ;;
    esac
    return 0
}

complete -F _orvik -o bashdefault -o default orvik
)BASH";

// The separator is added in front of a word once `out` holds text, so there is none at either end.
std::string joined(std::span<const std::string_view> words, std::string_view sep) {
    std::string out;
    for (auto w : words) out += (out.empty() ? "" : std::string(sep)) + std::string(w);
    return out;
}

// One case line per option with fixed values.
std::string choice_cases() {
    // The lines carry the template's indentation and their own newlines, because @CHOICE_CASES@
    // shares a line with the path case. With no Choice option the result is empty and the path
    // case still stands on its own.
    std::string out;
    for (const auto& option : options()) {
        if (option.kind != ValueKind::Choice) continue;
        // For choices deepseek and mock this offers the two words, narrowed to those that begin
        // with the typed part in `cur`.
        out += "            --" + std::string(option.long_name) + ") COMPREPLY=($(compgen -P \"${prefix}\" -W \"" +
               joined(option.choices, " ") + "\" -- \"${cur}\")) ;;\n";
    }
    return out;
}

}  // namespace

// Builds the script from the option and subcommand tables, so a new option shows up here without a
// change to the template.
std::string bash_script() {
    std::string subs = subcommand_words();
    std::string subs_case = subs;
    // The same names are needed twice: with "|" as patterns of a bash case, and with spaces as the
    // word list for compgen -W. Turning spaces into bars relies on names that hold no space.
    for (auto& c : subs_case)
        if (c == ' ') c = '|';
    // `true` selects the options accepted before a subcommand and `false` those accepted after it.
    // Choice and path options are not split this way, since by then the script looks at the option
    // in `value_of` and not at the command.
    return fill(kBashTemplate, {{"TOP_VALUE_OPTIONS", value_options(true, "|")},
                                {"SUB_VALUE_OPTIONS", value_options(false, "|")},
                                {"CHOICE_CASES", choice_cases()},
                                {"PATH_OPTIONS", value_options_of(ValueKind::Path, "|")},
                                {"SHELLS", joined(shell_names(), " ")},
                                {"TOP_OPTIONS", option_words(true)},
                                {"SUB_OPTIONS", option_words(false)},
                                {"SUBCOMMANDS_LIST", subs},
                                {"SUBCOMMANDS", subs_case}});
}

}  // namespace orvik::cli::completion
