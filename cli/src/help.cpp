// Help pages in two columns for commands and arguments, options with their help on the next line.
#include "help.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvik::cli {
namespace {

// Six spaces stand in for a missing short name, as wide as "  -q, ", so the long names line up on
// the page.
std::string option_label(const OptionSpec& option) {
    std::string label = option.short_name ? fmt::format("  -{}, ", option.short_name) : std::string(6, ' ');
    label += fmt::format("--{}", option.long_name);
    if (option.takes_value()) label += fmt::format(" <{}>", option.value_name);
    return label;
}

std::string option_help(const OptionSpec& option) {
    std::string help(option.help);
    // The variable's name only: its value may be a secret (ORVIK_API_KEY).
    if (!option.env.empty()) help += fmt::format(" [env: {}]", option.env);
    if (!option.choices.empty()) help += " " + possible_values(option.choices);
    return help;
}

// The first pass finds the longest left cell and the second pads to it: with cells of 4 and 10
// characters, both right cells start after 2 + 10 + 2 = 14 columns. A row without right text still
// counts for the width but gets no padding, so no spaces trail it.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    for (const auto& [left, right] : rows) {
        if (right.empty())
            out += fmt::format("  {}\n", left);
        else
            out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
}

// Angle brackets mark a required argument and square ones an optional one; the dots for repetition
// follow the closing bracket. An empty name would leave bare brackets, so help_text and the
// general case of usage_text test for it first.
std::string positional_label(const SubcommandSpec& sub) {
    std::string label = sub.positional_required ? fmt::format("<{}>", sub.positional)
                                                : fmt::format("[{}]", sub.positional);
    if (sub.positional_repeats) label += "...";
    return label;
}

}  // namespace

std::string possible_values(std::span<const std::string_view> choices) {
    return fmt::format("[possible values: {}]", fmt::join(choices, ", "));
}

// Unlike option_label, this leaves out the short name and the indent, so that it fits inside a
// sentence.
std::string option_display(const OptionSpec& option) {
    if (option.takes_value()) return fmt::format("--{} <{}>", option.long_name, option.value_name);
    return fmt::format("--{}", option.long_name);
}

std::string usage_text(const SubcommandSpec* sub) {
    if (!sub) return std::string(kUsage);
    // The help subcommand's usage has no [OPTIONS], in step with help_text, which ends its page
    // before the options.
    if (sub->id == SubcommandId::Help) return fmt::format("{} help {}", kProgramName, positional_label(*sub));
    std::string usage = fmt::format("{} {} [OPTIONS]", kProgramName, sub->name);
    if (!sub->positional.empty()) usage += " " + positional_label(*sub);
    return usage;
}

std::string help_text(const SubcommandSpec* sub) {
    std::string out = fmt::format("{}\n\nUsage: {}\n", sub ? sub->help : kAbout, usage_text(sub));
    const bool top = sub == nullptr;
    if (top) {
        out += "\nCommands:\n";
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& s : subcommands()) rows.emplace_back(std::string(s.name), std::string(s.help));
        append_rows(out, rows);
        out += "\nArguments:\n";
        // The top-level prompt belongs to no SubcommandSpec, so its row is built by hand from the
        // constants.
        append_rows(out, {{fmt::format("[{}]...", kPromptValueName), std::string(kPromptHelp)}});
    } else if (!sub->positional.empty()) {
        out += "\nArguments:\n";
        std::string right(sub->positional_help);
        // The choices replace the argument's own help text here, whereas option_help appends them
        // to it.
        if (!sub->choices.empty()) right = possible_values(sub->choices);
        append_rows(out, {{positional_label(*sub), right}});
    }
    if (sub && sub->id == SubcommandId::Help) return out;
    out += "\nOptions:\n";
    for (const auto& option : options()) {
        // One option table serves both kinds of page; `top` tells accepts() whether this is the
        // top-level page or a subcommand's.
        if (!accepts(option, top)) continue;
        // With the help on its own line, a long label cannot shift it, so no common width is
        // needed as in append_rows.
        out += fmt::format("{}\n          {}\n", option_label(option), option_help(option));
    }
    return out;
}

std::string version_text() { return fmt::format("{} {}\n", kProgramName, kVersion); }

}  // namespace orvik::cli
