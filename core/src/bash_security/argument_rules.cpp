// The programs the analysis lets run unasked, and how each one's arguments
// are judged. Each rule reads the literal arguments the way the program's own
// option parser does, so spelling, clustering and abbreviation do not hide an
// option; the rules of each family are in rules_<family>.cpp.
#include "bash_security/argument_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bash_security/rule_support.hpp"

namespace orvik::bash_security {

namespace rules {

namespace {

// Stays constexpr so that fmt can check the two placeholders, program name then option, against
// the arguments at compile time.
constexpr std::string_view kWritesOrRuns = "{} option `{}` can write files or run programs";

}  // namespace

// Quotes the option from its `written` field rather than from the parsed names, so one message
// serves short and long options alike.
std::string writes_or_runs(std::string_view name, const ScannedOption& option) {
    return fmt::format(kWritesOrRuns, name, option.written);
}

bool is_short(const ScannedOption& option, std::string_view letters) {
    // A short_name of zero marks a long option, which must not match here whatever `letters`
    // holds.
    return option.short_name != 0 && letters.find(option.short_name) != std::string_view::npos;
}

// Counterpart of is_short for long options. The two split on short_name, so a caller covering both
// spellings has to combine them with `||`, as writer_option_reason does.
bool could_be_any(const ScannedOption& option, std::initializer_list<std::string_view> names) {
    if (option.short_name != 0) return false;
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return long_option_could_be(option.long_written, name); });
}

std::string unknown_option_reason(std::string_view command, std::string_view option, const Argument& next) {
    return fmt::format("{} option `{}` is unknown and could take `{}` as its value", command, option, next.value);
}

// The first option among `shorts` or (any spelling of) `longs`, in any reading of the arguments.
std::optional<std::string> writer_option_reason(std::string_view command, std::span<const Argument> arguments,
                                                const OptionGrammar& grammar, std::string_view shorts,
                                                std::initializer_list<std::string_view> longs) {
    // The rule's lambda judges one reading of the arguments at a time and ignores the flag that
    // comes with it, because a listed option is refused in whichever reading it turns up.
    return check_every_reading(command, arguments, grammar, [&](const ScannedArguments& scanned, bool) {
        return first_refused(scanned, command,
                             [&](const ScannedOption& o) { return is_short(o, shorts) || could_be_any(o, longs); });
    });
}

// Counts the leading operands taken up by the pattern. With letters "e", `-e foo a.txt` gives 0
// because the option already supplies the pattern, while `foo a.txt` gives 1, so paths start at
// the second operand.
std::size_t pattern_operands(const ScannedArguments& scanned, std::string_view letters,
                             std::initializer_list<std::string_view> longs) {
    return first_option(scanned, [&](const ScannedOption& o) { return is_short(o, letters) || could_be_any(o, longs); })
               ? 0
               : 1;
}

// Works without an option grammar, so an option's separate value is listed as a path too: `-n 5
// a.txt` yields both `5` and `a.txt`. For `--x=y -- -z` it yields the `--x=y` argument and `-z`.
std::vector<PathOperand> plain_paths(std::span<const Argument> arguments, bool tree) {
    std::vector<PathOperand> out;
    bool ended = false;
    for (const auto& arg : arguments) {
        const std::string_view text = arg.value;
        // Only a literal, fully resolved `--` ends the options. After that everything counts as a
        // path, even a second `--`.
        if (!ended && !arg.opaque && !arg.unresolved && text == "--") {
            // An opaque argument is listed even when its text starts with a dash, since that text
            // cannot settle whether it is an option. A lone `-` counts as an operand.
            ended = true;
        } else if (ended || arg.opaque || !text.starts_with('-') || text == "-") {
            // The value after `=` may name a file, so the argument is kept, but never as a tree,
            // whatever the caller passed.
            add_path(out, &arg, tree);
        } else if (text.starts_with("--") && text.find('=') != std::string_view::npos) {
            add_path(out, &arg, false, std::string::npos);
        }
    }
    return out;
}

}  // namespace rules

namespace {

using namespace rules;

// Every allow-listed program, once. A row without a reason has no argument
// rules: its arguments are judged as paths only.
constexpr std::array<ProgramRules, 30> kPrograms = {{
    {"cat", nullptr, plain_file_paths},  {"head", nullptr, plain_file_paths},
    {"tail", nullptr, plain_file_paths}, {"cut", nullptr, plain_file_paths},
    {"stat", nullptr, plain_file_paths}, {"strings", nullptr, strings_paths},
    {"ls", nullptr, ls_paths},           {"wc", nullptr, wc_paths},
    {"grep", nullptr, grep_paths},       {"egrep", nullptr, grep_paths},
    {"fgrep", nullptr, grep_paths},      {"pwd", nullptr, nullptr},
    {"echo", nullptr, nullptr},          {"tr", nullptr, nullptr},
    {"which", nullptr, nullptr},         {"whoami", nullptr, nullptr},
    {"uname", nullptr, nullptr},         {"id", nullptr, nullptr},
    {"printf", printf_reason, nullptr},  {"test", test_reason, test_paths},
    {"[", test_reason, test_paths},      {"less", less_reason, less_paths},
    {"rg", rg_reason, rg_paths},         {"sort", sort_reason, sort_paths},
    {"uniq", uniq_reason, uniq_paths},   {"file", file_reason, file_paths},
    {"date", date_reason, date_paths},   {"git", git_reason, git_paths},
    {"sed", sed_reason, sed_paths},      {"find", find_reason, find_paths},
}};

}  // namespace

// Returns nullptr for a program that is not listed. Otherwise the pointer refers to the static
// table, so it stays valid for the whole run and must not be freed. Names match exactly:
// `/bin/cat` does not find `cat`.
const ProgramRules* program_rules(std::string_view name) {
    const auto* row =
        std::find_if(kPrograms.begin(), kPrograms.end(), [&](const ProgramRules& r) { return r.name == name; });
    return row == kPrograms.end() ? nullptr : row;
}

// An empty result has several causes: an unlisted program, a row without a path function such as
// `pwd`, or arguments that name no path. Callers that must tell these apart need program_rules.
std::vector<PathOperand> path_operands(std::string_view name, std::span<const Argument> arguments) {
    const ProgramRules* rules = program_rules(name);
    return rules && rules->paths ? rules->paths(name, arguments) : std::vector<PathOperand>{};
}

// Takes no arguments because the answer never depends on them: the optional is always filled. awk
// has no row in kPrograms, so program_rules returns nullptr for it and this reason has to be asked
// for separately.
std::optional<std::string> awk_review_reason() { return "awk can execute arbitrary code or perform redirections"; }

}  // namespace orvik::bash_security
