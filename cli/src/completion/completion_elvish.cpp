// The elvish completion script: an arg-completer that walks the words like the parser does.
#include "completion/completion_parts.hpp"

#include <fmt/format.h>

namespace orvik::cli::completion {
namespace {

// Inside an elvish single-quoted string a quote is written twice.
std::string elv_quoted(std::string_view text) { return single_quoted(text, "''"); }

// Writes calls to the `cand` function that the template defines, with a description in quotes. A
// short form gets a line of its own with the same help text.
std::string candidates(bool top) {
    std::string out;
    for (const auto* option : options_for(top)) {
        out += fmt::format("            cand --{} {}\n", option->long_name, elv_quoted(option->help));
        if (option->short_name) out += fmt::format("            cand -{} {}\n", option->short_name, elv_quoted(option->help));
    }
    return out;
}

std::string subcommand_candidates() {
    std::string out;
    for (const auto& sub : subcommands()) out += fmt::format("            cand {} {}\n", sub.name, elv_quoted(sub.help));
    return out;
}

// Turns space-separated words into an elvish list: "chat serve" becomes ['chat' 'serve'], and
// empty input becomes []. It relies on single spaces, as fmt::join puts them; two in a row would
// add an empty element.
std::string list(std::string_view words) {
    std::string out = "[";
    std::size_t start = 0;
    while (start < words.size()) {
        auto end = words.find(' ', start);
        if (end == std::string_view::npos) end = words.size();
        // A size above 1 means that something already follows the opening bracket, so a space is
        // due.
        out += fmt::format("{}{}", out.size() > 1 ? " " : "", elv_quoted(words.substr(start, end - start)));
        // After the last word `end` is the size, so `start` passes it and the loop ends.
        start = end + 1;
    }
    return out + "]";
}

// The loop leaves out the program name and the last word, which is the one being completed. If
// `value-of` is still set afterwards, that word is an option's value, and choices or file names
// are offered. An option moves top-word back to top, so a subcommand may begin again. State rest
// has no branch and offers nothing. The list [chat serve completion] is written out by hand, so a
// new subcommand that should offer options must be added there. Braces are single because fill()
// does not treat them specially.
constexpr std::string_view kElvishTemplate = R"ELV(use builtin
use str

set edit:completion:arg-completer[orvik] = {|@words|
    fn spaces {|n|
        if (< $n 1) { set n = 1 }
        builtin:repeat $n ' ' | str:join ''
    }
    fn cand {|text desc|
        edit:complex-candidate $text &display=$text' '(spaces (- 22 (count $text)))$desc
    }
    fn has {|list word| has-value $list $word }
    var top-values = @TOP_VALUE_OPTIONS@
    var sub-values = @SUB_VALUE_OPTIONS@
    var subcommands = @SUBCOMMANDS@
    # state: top (a subcommand may begin), top-word (after a prompt word),
    # rest (after --), or the subcommand's name; value-of: the option
    # whose value is being typed.
    var state = top
    var value-of = ''
    var positionals = 0
    var current = $words[-1]
    for word $words[1..-1] {
        if (not-eq $value-of '') {
            set value-of = ''
            continue
        }
        if (eq $state rest) {
            continue
        }
        if (has [top top-word] $state) {
            if (eq $word --) {
                set state = rest
            } elif (has $top-values $word) {
                set value-of = $word
                set state = top
            } elif (str:has-prefix $word -) {
                set state = top
            } elif (and (eq $state top) (has $subcommands $word)) {
                set state = $word
            } else {
                set state = top-word
            }
        } elif (has $sub-values $word) {
            set value-of = $word
        } elif (not (str:has-prefix $word -)) {
            set positionals = (+ $positionals 1)
        }
    }
    if (not-eq $value-of '') {
@CHOICE_BRANCHES@        if (has [@PATH_OPTIONS@] $value-of) {
            edit:complete-filename $current
        }
    } elif (eq $state top) {
@TOP_CANDIDATES@@SUBCOMMAND_CANDIDATES@    } elif (eq $state top-word) {
@TOP_CANDIDATES@    } elif (eq $state help) {
        if (== $positionals 0) {
@SUBCOMMAND_CANDIDATES@        }
    } elif (has [chat serve completion] $state) {
@SUB_CANDIDATES@        if (and (eq $state completion) (== $positionals 0)) {
@SHELLS@        }
    }
}
)ELV";

// `cand` takes two arguments, so words without help text get an empty description.
std::string plain(std::span<const std::string_view> words, std::string_view indent) {
    std::string out;
    for (auto w : words) out += fmt::format("{}cand {} ''\n", indent, w);
    return out;
}

// The blocks are separate ifs and not a chain, so they can stand in front of the path check in any
// number, even none.
std::string choice_branches() {
    std::string out;
    for (const auto& option : options()) {
        if (option.kind != ValueKind::Choice) continue;
        // Doubled braces come out of fmt as single ones; the last argument is the block's body,
        // which already ends in a newline.
        out += fmt::format("        if (eq $value-of --{}) {{\n{}        }}\n", option.long_name,
                           plain(option.choices, "            "));
    }
    return out;
}

}  // namespace

// Fills the template from the same tables as the other shells. The top candidates go in twice, for
// top and top-word, and the two differ in that subcommands are offered in top alone.
std::string elvish_script() {
    std::string path_options;
    // The template already has the brackets around this marker, so the quoted names are joined
    // here without them instead of going through list().
    for (const auto& option : options())
        if (option.kind == ValueKind::Path)
            path_options += fmt::format("{}{}", path_options.empty() ? "" : " ", elv_quoted("--" + std::string(option.long_name)));
    return fill(kElvishTemplate, {{"TOP_VALUE_OPTIONS", list(value_options(true, " "))},
                                  {"SUB_VALUE_OPTIONS", list(value_options(false, " "))},
                                  {"SUBCOMMANDS", list(subcommand_words())},
                                  {"PATH_OPTIONS", path_options},
                                  {"CHOICE_BRANCHES", choice_branches()},
                                  {"SHELLS", plain(shell_names(), "            ")},
                                  {"TOP_CANDIDATES", candidates(true)},
                                  {"SUB_CANDIDATES", candidates(false)},
                                  {"SUBCOMMAND_CANDIDATES", subcommand_candidates()}});
}

}  // namespace orvik::cli::completion
