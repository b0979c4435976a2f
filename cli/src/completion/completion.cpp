// Dispatch to the per-shell generators and the helpers they share.
#include "completion/completion.hpp"

#include "completion/completion_parts.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace orvik::cli {
namespace completion {

// Keeps the definition's order. The result points at the elements of options() instead of copying
// them, so it is usable only as long as they are.
std::vector<const OptionSpec*> options_for(bool top) {
    std::vector<const OptionSpec*> out;
    for (const auto& option : options())
        if (accepts(option, top)) out.push_back(&option);
    return out;
}

std::string option_words(bool top) {
    std::vector<std::string> words;
    for (const auto* option : options_for(top)) {
        words.push_back(fmt::format("--{}", option->long_name));
        // A zero short_name means no short form; otherwise both spellings go in, as in "--quiet
        // -q".
        if (option->short_name) words.push_back(fmt::format("-{}", option->short_name));
    }
    return fmt::format("{}", fmt::join(words, " "));
}

// The caller picks `sep` to suit its shell: bash joins case patterns with "|", while fish and
// elvish use spaces.
std::string value_options(bool top, std::string_view sep) {
    std::vector<std::string> words;
    for (const auto* option : options_for(top))
        if (option->takes_value()) words.push_back(fmt::format("--{}", option->long_name));
    return fmt::format("{}", fmt::join(words, sep));
}

// Looks through the whole table, with no regard to whether an option is accepted before or after a
// subcommand.
std::string value_options_of(ValueKind kind, std::string_view sep) {
    std::vector<std::string> words;
    for (const auto& option : options())
        if (option.kind == kind) words.push_back(fmt::format("--{}", option.long_name));
    return fmt::format("{}", fmt::join(words, sep));
}

std::string subcommand_words() {
    std::vector<std::string_view> words;
    for (const auto& sub : subcommands()) words.push_back(sub.name);
    return fmt::format("{}", fmt::join(words, " "));
}

// `quote_escape` stands in for a quote inside the text: with two quotes, it's becomes 'it''s'.
std::string single_quoted(std::string_view text, std::string_view quote_escape) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += quote_escape;
        else
            out += c;
    }
    return out + "'";
}

// Replaces the names in the order given, so a later name is also replaced inside text inserted
// earlier. The closing @ is part of the key, which keeps SUBCOMMANDS from matching the start of
// @SUBCOMMANDS_LIST@.
std::string fill(std::string_view script, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out(script);
    for (const auto& [name, value] : values) {
        const std::string key = fmt::format("@{}@", name);
        // The search resumes behind the inserted value, so a value that contained its own marker
        // could not loop forever.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
            out.replace(at, key.size(), value);
    }
    return out;
}

}  // namespace completion

std::string completion_script(Shell shell) {
    switch (shell) {
        case Shell::Bash: return completion::bash_script();
        case Shell::Elvish: return completion::elvish_script();
        case Shell::Fish: return completion::fish_script();
        case Shell::Powershell: return completion::powershell_script();
        case Shell::Zsh: return completion::zsh_script();
    }
    // Reached only for a number outside the enumerators; the result is then an empty script.
    return {};
}

void generate_completions(Shell shell) {
    const std::string script = completion_script(shell);
    std::fwrite(script.data(), 1, script.size(), stdout);
    std::fflush(stdout);
}

}  // namespace orvik::cli
