// What the argument rules of the programs share: reading a scan of the
// arguments, every reading of an unknown option, and the operands read as paths.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bash_security/argument_rules.hpp"
#include "bash_security/option_scan.hpp"

namespace orvik::bash_security::rules {

using enum OptionArgument;

std::string writes_or_runs(std::string_view name, const ScannedOption& option);
bool is_short(const ScannedOption& option, std::string_view letters);
bool could_be_any(const ScannedOption& option, std::initializer_list<std::string_view> names);
std::string unknown_option_reason(std::string_view command, std::string_view option, const Argument& next);

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The first option the predicate flags.
template <class Pred>
const ScannedOption* first_option(const ScannedArguments& scanned, Pred pred) {
    for (const auto& option : scanned.options)
        if (pred(option)) return &option;
    return nullptr;
}

template <class Pred>
std::optional<std::string> first_refused(const ScannedArguments& scanned, std::string_view command, Pred pred) {
    if (const auto* option = first_option(scanned, pred)) return writes_or_runs(command, *option);
    return std::nullopt;
}

// Runs `check` on the arguments as the table reads them, and again after
// each unknown option as if it had taken the next word as its value (which
// would make the words after it options, or no longer options). An unknown
// option followed by "--" (or by what could be "--") needs review at once.
// `check` gets the scan and whether it covers every argument.
template <class Scan, class Check>
std::optional<std::string> check_every_reading(std::string_view command, std::span<const Argument> arguments, Scan scan,
                                               Check check) {
    struct Start {
        std::size_t at;
        std::string cause;  // the unknown option read as taking the word before `at`
    };
    std::vector<bool> seen(arguments.size() + 1, false);
    std::vector<Start> starts{{0, {}}};
    while (!starts.empty()) {
        const Start start = std::move(starts.back());
        starts.pop_back();
        if (start.at > arguments.size() || seen[start.at]) continue;
        seen[start.at] = true;
        const auto part = arguments.subspan(start.at);
        const ScannedArguments scanned = scan(part);
        if (auto reason = check(scanned, start.at == 0)) {
            if (start.at == 0) return reason;
            return unknown_option_reason(command, start.cause, arguments[start.at - 1]);
        }
        for (const auto& option : scanned.options) {
            if (!option.unknown || option.has_attached || option.index + 1 >= part.size()) continue;
            // A letter inside a cluster would take the rest of its word, not the next one.
            if (option.short_name != 0 && option.written.back() != option.short_name) continue;
            const Argument& next = part[option.index + 1];
            if (next.opaque || next.value == "--") return unknown_option_reason(command, option.written, next);
            starts.push_back({start.at + option.index + 2, option.written});
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_every_reading(std::string_view command, std::span<const Argument> arguments,
                                               const OptionGrammar& grammar, auto check) {
    return check_every_reading(
        command, arguments, [&](std::span<const Argument> part) { return scan_options(part, grammar); }, check);
}

// The first option among `shorts` or (any spelling of) `longs`, in any reading of the arguments.
std::optional<std::string> writer_option_reason(std::string_view command, std::span<const Argument> arguments,
                                                const OptionGrammar& grammar, std::string_view shorts,
                                                std::initializer_list<std::string_view> longs);

inline void add_path(std::vector<PathOperand>& out, const Argument* argument, bool tree, std::size_t skip = 0) {
    if (argument) out.push_back({argument, skip, tree});
}

// With `follows`, the trees among `paths` are read with the links below them
// followed; without a tree among them the program walks its working folder.
inline std::vector<PathOperand> following_links(std::vector<PathOperand> paths, bool follows) {
    if (!follows) return paths;
    bool any_tree = false;
    for (auto& path : paths) {
        path.follows_links = path.tree;
        any_tree = any_tree || path.tree;
    }
    if (!any_tree) paths.push_back({.argument = nullptr, .tree = true, .follows_links = true, .inner = "."});
    return paths;
}

inline FileHolds holds_data(const ScannedOption&) { return FileHolds::Data; }

// Operands, and the values of options the predicate names, as paths; what
// each value's file names in turn is `holds_of` the option.
template <class Pred, class Holds = FileHolds (*)(const ScannedOption&)>
std::vector<PathOperand> scanned_paths(const ScannedArguments& scanned, std::span<const Argument> arguments,
                                       std::size_t skip_operands, bool tree, Pred is_path_option,
                                       Holds holds_of = holds_data) {
    std::vector<PathOperand> out;
    for (std::size_t i = skip_operands; i < scanned.operands.size(); ++i) add_path(out, scanned.operands[i], tree);
    for (const auto& option : scanned.options) {
        if (!is_path_option(option)) continue;
        if (option.argument) {
            add_path(out, option.argument, false);
        } else if (option.has_attached) {
            const std::size_t skip =
                option.short_name != 0 ? option.written.size() - option.attached.size() : std::string::npos;
            add_path(out, &arguments[option.index], false, skip);
        } else {
            continue;
        }
        out.back().holds = holds_of(option);
    }
    return out;
}

inline constexpr auto any_option_value = [](const ScannedOption& o) { return o.argument || o.has_attached; };

// A pattern first, unless an option gives it.
std::size_t pattern_operands(const ScannedArguments& scanned, std::string_view letters,
                             std::initializer_list<std::string_view> longs);

// Programs without a table: words that do not begin with "-", the value of
// "--name=value", and every word after "--".
std::vector<PathOperand> plain_paths(std::span<const Argument> arguments, bool tree);

// The rules of each family, in a file of its own.
using Arguments = std::span<const Argument>;
std::optional<std::string> sed_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> sed_paths(std::string_view name, Arguments arguments);
std::optional<std::string> find_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> find_paths(std::string_view name, Arguments arguments);
std::optional<std::string> git_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> git_paths(std::string_view name, Arguments arguments);
// Whether git would look into submodules: an --ignore-submodules other than
// all or dirty (status, diff, log, show), or --recurse-submodules (grep, ls-files).
bool git_enters_submodules(Arguments arguments);
// Whether git shows changes inside submodules whatever their configuration says:
// an --ignore-submodules other than all, or --submodule=diff.
bool git_shows_submodule_changes(Arguments arguments);
// Whether git describe looks at the work tree (--dirty, --broken).
bool git_describes_work_tree(Arguments arguments);
std::optional<std::string> sort_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> sort_paths(std::string_view name, Arguments arguments);
std::optional<std::string> uniq_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> uniq_paths(std::string_view name, Arguments arguments);
std::vector<PathOperand> wc_paths(std::string_view name, Arguments arguments);
std::vector<PathOperand> grep_paths(std::string_view name, Arguments arguments);
std::optional<std::string> rg_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> rg_paths(std::string_view name, Arguments arguments);
std::optional<std::string> date_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> date_paths(std::string_view name, Arguments arguments);
std::vector<PathOperand> ls_paths(std::string_view name, Arguments arguments);
std::optional<std::string> less_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> less_paths(std::string_view name, Arguments arguments);
std::optional<std::string> file_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> file_paths(std::string_view name, Arguments arguments);
std::optional<std::string> test_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> test_paths(std::string_view name, Arguments arguments);
std::optional<std::string> printf_reason(std::string_view name, Arguments arguments);
std::vector<PathOperand> strings_paths(std::string_view name, Arguments arguments);
// Every word that is not an option, as a file.
std::vector<PathOperand> plain_file_paths(std::string_view name, Arguments arguments);

}  // namespace orvik::bash_security::rules
