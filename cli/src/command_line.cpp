// The hand-written command-line parser: one pass over the words, then the environment fallbacks.
#include "command_line.hpp"

#include "command_definition.hpp"
#include "error_report.hpp"
#include "help.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace orvik::cli {
namespace {

// The reasons Rust's u64 parser gives; users of the original tool know them.
std::optional<std::string_view> unsigned_error(std::string_view text, std::uint64_t& out) {
    // Returns the reason for a refusal, or nullopt once the number is in out.
    if (text.empty()) return "cannot parse integer from empty string";
    // std::from_chars accepts no leading plus, so one is dropped here: "+5" reads as 5, while "+"
    // alone and "++5" are refused below.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) return "invalid digit found in string";
    // std::from_chars would stop at the x of "12x" and report success, so the whole text is
    // checked first. After this check only overflow can fail, as with 18446744073709551616.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "invalid digit found in string";
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    return std::nullopt;
}

// Levenshtein distance over bytes, keeping one row of the table instead of all of them. "modle"
// against "model" gives 2, one substitution for each of the two swapped letters.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value of this cell is the diagonal neighbour of the next column, so it is
            // saved before being overwritten.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Parses one command line in a single pass and collects the result in cli_. Each handler returns
// nullopt to go on or a ParseExit that ends the parse. Once a subcommand name sets sub_, options
// are looked up by the subcommand's rules and further words are its positionals. A parser is good
// for one run, since run() moves cli_ out and its state is not reset.
class Parser {
public:
    // Both arguments are only referred to, so they have to outlive the parser.
    Parser(std::span<const std::string> args, const EnvLookup& env) : args_(args), env_(env) {}

    ParseOutcome run() {
        // The index is a member because take() moves it past a value given as a separate word.
        for (pos_ = 0; pos_ < args_.size(); ++pos_) {
            const std::string& word = args_[pos_];
            std::optional<ParseExit> exit;
            // Only the first "--" is swallowed; a later one is an ordinary positional, and so is a
            // lone "-".
            if (!options_done_ && word == "--")
                options_done_ = true;
            else if (!options_done_ && word.starts_with("--"))
                exit = long_option(word);
            else if (!options_done_ && word.size() > 1 && word.front() == '-')
                exit = short_options(word);
            else
                exit = positional(word);
            if (exit) return std::move(*exit);
        }
        // Help is answered before the environment is read, so a bad variable cannot keep the user
        // from it.
        if (sub_ && sub_->id == SubcommandId::Help) return help_subcommand();
        if (sub_ && sub_->positional_required && !positional_given_)
            return usage_error(fmt::format("the following required arguments were not provided:\n  <{}>",
                                           sub_->positional));
        // The environment comes last because it fills only the options the command line left out.
        if (auto exit = apply_env()) return std::move(*exit);
        return std::move(cli_);
    }

private:
    bool top() const { return sub_ == nullptr; }

    // The usage line follows sub_, so an error after a subcommand name shows that subcommand's
    // usage.
    ParseExit usage_error(const std::string& message, const std::string& tip = {}) const {
        std::string err = fmt::format("error: {}\n\n", message);
        if (!tip.empty()) err += fmt::format("  tip: {}\n\n", tip);
        err += fmt::format("Usage: {}\n\nFor more information, try '--help'.\n", usage_text(sub_));
        return {2, {}, std::move(err)};
    }

    // Names must be complete, without abbreviations. An option that exists but is not accepted at
    // this level counts as unknown.
    const OptionSpec* find_long(std::string_view name) const {
        for (const auto& option : options())
            if (option.long_name == name && accepts(option, top())) return &option;
        return nullptr;
    }

    const OptionSpec* find_short(char c) const {
        for (const auto& option : options())
            if (option.short_name == c && accepts(option, top())) return &option;
        return nullptr;
    }

    // Splits at the first '=', so "--model=a=b" gives the value "a=b". "--model=" gives an empty
    // value, which differs from none: the next word is not taken.
    std::optional<ParseExit> long_option(const std::string& word) {
        const auto eq = word.find('=');
        const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionSpec* option = find_long(name);
        // Only the part before '=' is shown, which keeps the value out of the message.
        if (!option) return unknown_long(word.substr(0, eq));
        std::optional<std::string> inline_value;
        if (eq != std::string::npos) inline_value = word.substr(eq + 1);
        return take(*option, std::move(inline_value));
    }

    std::optional<ParseExit> unknown_long(const std::string& shown) {
        std::string tip;
        // Starting at 3 limits tips to names at most two edits away. On a tie the earlier table
        // entry stays, because the comparison is strict.
        std::size_t best = 3;
        for (const auto& option : options()) {
            if (!accepts(option, top())) continue;
            const std::size_t d = edit_distance(shown.substr(2), option.long_name);
            if (d < best) {
                best = d;
                tip = fmt::format("a similar argument exists: '--{}'", option.long_name);
            }
        }
        return usage_error(fmt::format("unexpected argument '{}' found", shown), tip);
    }

    // Letters can be grouped: "-qv" sets both flags, just as "-q -v" does.
    std::optional<ParseExit> short_options(const std::string& word) {
        for (std::size_t i = 1; i < word.size(); ++i) {
            const OptionSpec* option = find_short(word[i]);
            if (!option) return usage_error(fmt::format("unexpected argument '-{}' found", word.substr(i, 1)));
            if (option->takes_value()) {
                std::optional<std::string> rest;
                // The rest of the word is the value, with or without a '=' in front. If the letter
                // ends the word, rest stays empty and take() looks at the next word.
                if (i + 1 < word.size()) rest = word.substr(word[i + 1] == '=' ? i + 2 : i + 1);
                return take(*option, std::move(rest));
            }
            if (auto exit = take(*option, std::nullopt)) return exit;
        }
        return std::nullopt;
    }

    // One occurrence of an option; its value is inline or the next word.
    std::optional<ParseExit> take(const OptionSpec& option, std::optional<std::string> value) {
        // An option between words makes subcommand names count again: in "hello chat" both words
        // are prompt, but in "hello -q chat" the last one selects the subcommand.
        after_prompt_word_ = false;
        // This stands before the help and version checks, so "--help=x" is an error and prints no
        // help.
        if (!option.takes_value() && value)
            return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *value,
                                           option_display(option)));
        // Help and version end the parse at once; later words are not looked at, and a missing
        // required argument is not reported.
        if (option.id == OptionId::Help) return ParseExit{0, help_text(sub_), {}};
        if (option.id == OptionId::Version) return ParseExit{0, version_text(), {}};
        // Repeats are counted per level: "--config a chat --config b" is accepted and the later
        // value b stays, while two of them before "chat" are an error.
        auto& seen = top() ? seen_top_ : seen_sub_;
        if (!seen.insert(option.id).second)
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_display(option)));
        if (!option.takes_value()) {
            set_flag(option.id);
            return std::nullopt;
        }
        if (!value) {
            const bool has_next = pos_ + 1 < args_.size();
            const std::string* next = has_next ? &args_[pos_ + 1] : nullptr;
            // A negative number is the value of a numeric option, so its own
            // reason is given rather than a missing value.
            const bool negative_number = next && option.kind == ValueKind::Unsigned && next->size() > 1 &&
                                         next->front() == '-' && (*next)[1] >= '0' && (*next)[1] <= '9';
            // A value that starts with a dash has to be given inline, as in "--model=-x". A lone
            // "-" is accepted, and "--max-iterations -5" goes on to fail as an invalid digit.
            if (!next || (next->size() > 1 && next->front() == '-' && !negative_number))
                return usage_error(fmt::format("a value is required for '{}' but none was supplied",
                                               option_display(option)));
            value = *next;
            // Without this step run() would read the value again as a word of its own.
            ++pos_;
        }
        return set_value(option, *value);
    }

    void set_flag(OptionId id) {
        auto& o = cli_.shared;
        if (id == OptionId::NoValidateSchema) o.no_validate_schema = true;
        if (id == OptionId::Quiet) o.quiet = true;
        if (id == OptionId::Verbose) o.verbose = true;
    }

    // Both command-line values and environment values come through here, so they meet the same
    // checks and messages.
    std::optional<ParseExit> set_value(const OptionSpec& option, const std::string& value) {
        auto& o = cli_.shared;
        // Paths are exempt because file names may hold arbitrary bytes.
        if (option.kind != ValueKind::Path && !util::is_valid_utf8(value))
            return usage_error("invalid UTF-8 was detected in one or more arguments");
        switch (option.kind) {
            case ValueKind::Choice: {
                const auto it = std::find(option.choices.begin(), option.choices.end(), value);
                if (it == option.choices.end())
                    return usage_error(fmt::format("invalid value '{}' for '{}'\n  {}", value, option_display(option),
                                                   possible_values(option.choices)));
                o.provider = provider::parse_provider_kind(*it);
                return std::nullopt;
            }
            case ValueKind::Unsigned: {
                std::uint64_t n = 0;
                if (auto reason = unsigned_error(value, n))
                    return usage_error(
                        fmt::format("invalid value '{}' for '{}': {}", value, option_display(option), *reason));
                o.max_iterations = n;
                return std::nullopt;
            }
            default: break;
        }
        switch (option.id) {
            case OptionId::Model: o.model = value; break;
            case OptionId::ThinkingModel: o.thinking_model = value; break;
            case OptionId::FastModel: o.fast_model = value; break;
            case OptionId::ApiKey: o.api_key = value; break;
            case OptionId::Cwd: o.cwd = std::filesystem::path(value); break;
            case OptionId::Config: o.config = std::filesystem::path(value); break;
            default: break;
        }
        return std::nullopt;
    }

    std::optional<ParseExit> positional(const std::string& word) {
        if (top()) {
            // A name selects a subcommand only if no "--" came before and the previous word was
            // not prompt text. "orvik -- chat" therefore sends the prompt "chat".
            const SubcommandSpec* sub = options_done_ || after_prompt_word_ ? nullptr : find_subcommand(word);
            if (sub) {
                sub_ = sub;
                return std::nullopt;
            }
            if (!util::is_valid_utf8(word)) return usage_error("invalid UTF-8 was detected in one or more arguments");
            cli_.prompt.push_back(word);
            after_prompt_word_ = true;
            return std::nullopt;
        }
        switch (sub_->id) {
            // Names are only collected here; help_subcommand() resolves them after all words are
            // read.
            case SubcommandId::Help: help_names_.push_back(word); return std::nullopt;
            case SubcommandId::Completion: {
                // A second shell name leaves the switch and is reported as an unexpected argument.
                if (positional_given_) break;
                positional_given_ = true;
                const auto it = std::find(sub_->choices.begin(), sub_->choices.end(), word);
                if (it == sub_->choices.end())
                    return usage_error(fmt::format("invalid value '{}' for '<{}>'\n  {}", word, sub_->positional,
                                                   possible_values(sub_->choices)));
                // The index in the shell table becomes the enumerator, so "fish", at index 2,
                // becomes the Shell with value 2.
                cli_.command = CompletionCommand{static_cast<Shell>(it - sub_->choices.begin())};
                return std::nullopt;
            }
            default: break;
        }
        return usage_error(fmt::format("unexpected argument '{}' found", word));
    }

    // Without names this prints the top-level help. Subcommands do not nest, so a second name is
    // refused even if it exists: "help chat serve" reports "serve".
    ParseOutcome help_subcommand() const {
        const SubcommandSpec* target = nullptr;
        for (const auto& name : help_names_) {
            if (target || !(target = find_subcommand(name)))
                return ParseExit{2, {},
                                 fmt::format("error: unrecognized subcommand '{}'\n\nUsage: {}\n\nFor more "
                                             "information, try '--help'.\n",
                                             name, usage_text(sub_))};
        }
        return ParseExit{0, help_text(target), {}};
    }

    // Also records chat and serve as the command, which has to happen before sub_ is cleared.
    // Completion was already recorded with its shell name.
    std::optional<ParseExit> apply_env() {
        if (sub_ && sub_->id == SubcommandId::Chat) cli_.command = ChatCommand{};
        if (sub_ && sub_->id == SubcommandId::Serve) cli_.command = ServeCommand{};
        // Env values are reported against the top-level command, where they belong.
        sub_ = nullptr;
        for (const auto& option : options()) {
            // An option given at either level hides its variable completely, so even an invalid
            // value there causes no error.
            if (option.env.empty() || seen_top_.contains(option.id) || seen_sub_.contains(option.id)) continue;
            auto value = env_(option.env);
            if (!value) continue;
            if (auto exit = set_value(option, *value)) return exit;
        }
        return std::nullopt;
    }

    std::span<const std::string> args_;
    const EnvLookup& env_;
    std::size_t pos_ = 0;
    Cli cli_;
    // Null until a subcommand name is read; then it points into the static subcommand table.
    const SubcommandSpec* sub_ = nullptr;
    std::set<OptionId> seen_top_;
    std::set<OptionId> seen_sub_;
    std::vector<std::string> help_names_;
    bool positional_given_ = false;
    bool options_done_ = false;
    bool after_prompt_word_ = false;
};

}  // namespace

// The cast is not range-checked, so shell has to be one of the enumerators that match the table.
std::string_view to_string(Shell shell) { return shell_names()[static_cast<std::size_t>(shell)]; }

ParseOutcome parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
    return Parser(args, env).run();
}

std::optional<std::string> process_env(std::string_view name) {
    // A string_view need not end in a null byte, which getenv requires, hence the temporary
    // string. A variable set to nothing yields an empty string, and only an unset one yields
    // nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// Returns only with a parsed command line; help, version and usage errors end the process here.
Cli parse_command_line_or_exit(int argc, char** argv) {
    // Skips the program name, and with argc 0 the range is simply empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = parse_command_line(args, process_env);
    if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
    const auto& exit = std::get<ParseExit>(outcome);
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    // Help or a version that did not reach its file is no success.
    if (auto failed = standard_output_failure()) {
        const std::string report = format_error_report(*failed);
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::exit(1);
    }
    // The status is 0 for help and version and 2 for a usage error.
    std::exit(exit.status);
}

// Without prompt words the result is an empty string.
std::string joined_prompt(const Cli& cli) { return fmt::format("{}", fmt::join(cli.prompt, " ")); }

}  // namespace orvik::cli
