// Per-command argument rules. Each reads the literal arguments the way the
// program's own option parser does, so spelling, clustering and
// abbreviation do not hide an option.
#include "bash_security/argument_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bash_security/option_scan.hpp"
#include "bash_security/sed_script.hpp"
#include "util/ascii.hpp"

namespace orvik::bash_security {

namespace {

using enum OptionArgument;

constexpr std::string_view kWritesOrRuns = "{} option `{}` can write files or run programs";

std::string writes_or_runs(std::string_view name, const ScannedOption& option) {
    return fmt::format(kWritesOrRuns, name, option.written);
}

bool is_short(const ScannedOption& option, std::string_view letters) {
    return option.short_name != 0 && letters.find(option.short_name) != std::string_view::npos;
}

bool could_be_any(const ScannedOption& option, std::initializer_list<std::string_view> names) {
    if (option.short_name != 0) return false;
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return long_option_could_be(option.long_written, name); });
}

// The first option the predicate flags.
template <class Pred>
const ScannedOption* first_option(const ScannedArguments& scanned, Pred pred) {
    for (const auto& option : scanned.options)
        if (pred(option)) return &option;
    return nullptr;
}

// --- sed ---
constexpr LongOption kSedLong[] = {
    {"expression", Required}, {"file", Required}, {"in-place", Optional}, {"line-length", Required},
    {"quiet"}, {"silent"}, {"debug"}, {"follow-symlinks"}, {"posix"}, {"regexp-extended"}, {"sandbox"},
    {"separate"}, {"unbuffered"}, {"null-data"}, {"zero-terminated"}, {"binary"}, {"help"}, {"version"},
};
constexpr OptionGrammar kSed{"efl", "i", kSedLong};

std::optional<std::string> sed_reason(std::span<const Argument> arguments) {
    if (auto reason = sed_in_place_reason(arguments)) return reason;
    const auto scanned = scan_options(arguments, kSed);
    if (first_option(scanned, [](const ScannedOption& o) { return is_short(o, "i") || could_be_any(o, {"in-place"}); }))
        return "sed -i mutates files in place";
    if (const auto* option = first_option(
            scanned, [](const ScannedOption& o) { return is_short(o, "f") || could_be_any(o, {"file"}); }))
        return writes_or_runs("sed", *option);
    if (const auto* option = first_option(scanned, [](const ScannedOption& o) { return could_be_any(o, {"sandbox"}); }))
        return fmt::format("sed option `{}` requires review", option->written);

    std::vector<const Argument*> scripts;
    std::vector<std::string> attached;
    for (const auto& option : scanned.options) {
        if (!is_short(option, "e") && !could_be_any(option, {"expression"})) continue;
        if (option.has_attached)
            attached.push_back(option.attached);
        else if (option.argument)
            scripts.push_back(option.argument);
    }
    if (scripts.empty() && attached.empty()) {
        if (scanned.operands.empty()) return std::nullopt;  // sed fails without a script
        scripts.push_back(scanned.operands.front());
    }
    std::string joined;
    for (const auto* script : scripts) {
        if (script->opaque) return fmt::format("sed script `{}` cannot be checked", script->value);
        attached.push_back(script->value);
    }
    for (const auto& script : attached) {
        if (sed_script_writes_or_runs(script)) return "sed script can write files or run commands";
        if (!joined.empty()) joined.push_back('\n');
        joined += script;
    }
    // Scripts given in pieces are read as one text by sed.
    if (sed_script_writes_or_runs(joined)) return "sed script can write files or run commands";
    return std::nullopt;
}

// The first option among `shorts` or (any spelling of) `longs`, as the command would read them.
std::optional<std::string> writer_option_reason(std::string_view command, std::span<const Argument> arguments,
                                                const OptionGrammar& grammar, std::string_view shorts,
                                                std::initializer_list<std::string_view> longs) {
    const auto scanned = scan_options(arguments, grammar);
    if (const auto* option = first_option(
            scanned, [&](const ScannedOption& o) { return is_short(o, shorts) || could_be_any(o, longs); }))
        return writes_or_runs(command, *option);
    return std::nullopt;
}

// --- sort ---
constexpr LongOption kSortLong[] = {
    {"ignore-leading-blanks"}, {"dictionary-order"}, {"ignore-case"}, {"general-numeric-sort"},
    {"ignore-nonprinting"}, {"month-sort"}, {"human-numeric-sort"}, {"numeric-sort"}, {"random-sort"},
    {"random-source", Required}, {"reverse"}, {"sort", Required}, {"version-sort"}, {"batch-size", Required},
    {"check", Optional}, {"compress-program", Required}, {"debug"}, {"files0-from", Required}, {"key", Required},
    {"merge"}, {"output", Required}, {"stable"}, {"buffer-size", Required}, {"field-separator", Required},
    {"temporary-directory", Required}, {"parallel", Required}, {"unique"}, {"zero-terminated"}, {"help"},
    {"version"},
};
constexpr OptionGrammar kSort{"koStT", "", kSortLong};

std::optional<std::string> sort_reason(std::span<const Argument> arguments) {
    return writer_option_reason("sort", arguments, kSort, "oT", {"output", "compress-program", "temporary-directory"});
}

// --- uniq ---
constexpr LongOption kUniqLong[] = {
    {"count"}, {"repeated"}, {"all-repeated", Optional}, {"skip-fields", Required}, {"group", Optional},
    {"ignore-case"}, {"skip-chars", Required}, {"unique"}, {"zero-terminated"}, {"check-chars", Required},
    {"help"}, {"version"},
};
constexpr OptionGrammar kUniq{"fsw", "", kUniqLong};

std::optional<std::string> uniq_reason(std::span<const Argument> arguments) {
    const auto scanned = scan_options(arguments, kUniq);
    if (scanned.operands.size() >= 2)
        return fmt::format("uniq with a second operand writes to `{}`", scanned.operands[1]->value);
    return std::nullopt;
}

// --- find ---
constexpr std::array<std::string_view, 5> kFindActions = {"-exec", "-execdir", "-ok", "-okdir", "-delete"};
constexpr std::array<std::string_view, 4> kFindWriters = {"-fprint", "-fprint0", "-fprintf", "-fls"};

std::optional<std::string> find_reason(std::span<const Argument> arguments) {
    for (const auto& arg : arguments) {
        if (arg.opaque) continue;
        if (std::find(kFindActions.begin(), kFindActions.end(), arg.value) != kFindActions.end())
            return fmt::format("find with `{}` can execute or delete files", arg.value);
        if (std::find(kFindWriters.begin(), kFindWriters.end(), arg.value) != kFindWriters.end())
            return fmt::format("find with `{}` can write files", arg.value);
    }
    return std::nullopt;
}

// --- git ---
constexpr std::array<std::string_view, 8> kGitReadOnly = {"log",    "show",     "diff",     "grep",
                                                          "status", "ls-files", "describe", "rev-parse"};

std::string_view long_name(std::string_view arg) {
    auto name = arg.substr(2);
    return name.substr(0, name.find('='));
}

std::optional<std::string> git_reason(std::span<const Argument> arguments) {
    const std::string_view sub = arguments.empty() ? std::string_view() : std::string_view(arguments[0].value);
    if (arguments.empty() || arguments[0].opaque ||
        std::find(kGitReadOnly.begin(), kGitReadOnly.end(), sub) == kGitReadOnly.end())
        return fmt::format("git subcommand `{}` is not in the read-only allowlist", sub);
    const bool history = sub == "log" || sub == "show" || sub == "diff";
    const bool grep = sub == "grep";
    for (const auto& arg : arguments.subspan(1)) {
        if (arg.opaque) continue;
        const std::string_view text = arg.value;
        if (text == "--") break;
        if (text.starts_with("--")) {
            const auto name = long_name(text);
            auto could = [&](std::string_view full) { return long_option_could_be(name, full); };
            if ((history && (could("output") || could("ext-diff") || could("show-signature") || could("textconv"))) ||
                (grep && (could("open-files-in-pager") || could("textconv"))))
                return fmt::format(kWritesOrRuns, "git", text);
            // The %G placeholders verify signatures, as --show-signature does.
            if (history && (could("format") || could("pretty")) && text.find("%G") != std::string_view::npos)
                return fmt::format(kWritesOrRuns, "git", text);
        } else if (grep && text.size() >= 2 && text.front() == '-' && text.find('O') != std::string_view::npos) {
            return fmt::format(kWritesOrRuns, "git", text);
        }
    }
    return std::nullopt;
}

// --- rg ---
constexpr OptionGrammar kRg{"ABCEMTdefgjmrt", "", {}};

std::optional<std::string> rg_reason(std::span<const Argument> arguments) {
    return writer_option_reason("rg", arguments, kRg, "z", {"pre", "hostname-bin", "search-zip"});
}

// --- date ---
constexpr LongOption kDateLong[] = {
    {"date", Required}, {"debug"}, {"file", Required}, {"iso-8601", Optional}, {"resolution"}, {"rfc-email"},
    {"rfc-3339", Required}, {"reference", Required}, {"set", Required}, {"utc"}, {"universal"}, {"help"},
    {"version"},
};
constexpr OptionGrammar kDate{"dfrs", "I", kDateLong};

std::optional<std::string> date_reason(std::span<const Argument> arguments) {
    const auto scanned = scan_options(arguments, kDate);
    if (const auto* option =
            first_option(scanned, [](const ScannedOption& o) { return is_short(o, "s") || could_be_any(o, {"set"}); }))
        return fmt::format("date option `{}` sets the system clock", option->written);
    for (const auto* operand : scanned.operands)
        if (operand->opaque || !operand->value.starts_with('+'))
            return fmt::format("date operand `{}` sets the system clock", operand->value);
    return std::nullopt;
}

// --- less ---
// less reads "-xyz" as a run of letters; letters that take a value are not
// modelled, which can only report more, never less.
std::optional<std::string> less_reason(std::span<const Argument> arguments) {
    for (const auto& arg : arguments) {
        if (arg.opaque) continue;
        const std::string_view text = arg.value;
        if (text == "--") break;
        if (text.starts_with('+')) return fmt::format(kWritesOrRuns, "less", text);
        if (text.starts_with("--")) {
            const std::string name = util::ascii_lower(long_name(text));
            auto could = [&](std::string_view full) { return long_option_could_be(name, full); };
            if (could("log-file") || could("lesskey-file") || could("lesskey-src") || could("lesskey-content") ||
                name.starts_with("lesskey"))
                return fmt::format(kWritesOrRuns, "less", text);
        } else if (text.size() >= 2 && text.front() == '-' && text.find_first_of("oOk") != std::string_view::npos) {
            return fmt::format(kWritesOrRuns, "less", text);
        }
    }
    return std::nullopt;
}

// --- file ---
constexpr LongOption kFileLong[] = {
    {"apple"}, {"brief"}, {"checking-printout"}, {"compile"}, {"dereference"}, {"exclude", Required},
    {"exclude-quiet", Required}, {"extension"}, {"files-from", Required}, {"help"}, {"keep-going"}, {"list"},
    {"mime"}, {"mime-type"}, {"mime-encoding"}, {"no-buffer"}, {"no-dereference"}, {"no-pad"}, {"no-sandbox"},
    {"parameter", Required}, {"preserve-date"}, {"print0"}, {"raw"}, {"separator", Required}, {"special-files"},
    {"uncompress"}, {"uncompress-noreport"}, {"version"}, {"magic-file", Required},
};
constexpr OptionGrammar kFile{"eFfmP", "", kFileLong};

std::optional<std::string> file_reason(std::span<const Argument> arguments) {
    // -z runs decompressors, as rg -z does.
    return writer_option_reason("file", arguments, kFile, "CzZ", {"compile", "uncompress", "uncompress-noreport"});
}

// --- test, [ and printf: -v NAME evaluates an array subscript, which can run commands ---
bool subscript_or_unknown(const Argument* name) { return !name || name->opaque || name->value.find('[') != std::string::npos; }

std::optional<std::string> test_reason(std::string_view command, std::span<const Argument> arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i].opaque || arguments[i].value != "-v") continue;
        const Argument* name = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (name && subscript_or_unknown(name))
            return fmt::format("{} -v with an array subscript can run commands", command);
    }
    return std::nullopt;
}

std::optional<std::string> printf_reason(std::span<const Argument> arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        if (arg.opaque || arg.value == "--" || !arg.value.starts_with("-v")) break;
        const Argument* name = nullptr;
        Argument attached;
        if (arg.value.size() > 2) {
            attached.value = arg.value.substr(2);
            name = &attached;
        } else if (i + 1 < arguments.size()) {
            name = &arguments[++i];
        }
        if (name && subscript_or_unknown(name)) return std::string("printf -v with an array subscript can run commands");
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 12> kRuled = {"git",  "sed", "find", "sort", "uniq", "rg",
                                                     "date", "less", "file", "test", "[",    "printf"};

}  // namespace

bool has_argument_rules(std::string_view name) {
    return std::find(kRuled.begin(), kRuled.end(), name) != kRuled.end();
}

std::optional<std::string> sed_in_place_reason(std::span<const Argument> arguments) {
    for (const auto& arg : arguments)
        if (!arg.opaque && arg.value.starts_with("-i")) return "sed -i mutates files in place";
    return std::nullopt;
}

std::optional<std::string> awk_review_reason() { return "awk can execute arbitrary code or perform redirections"; }

std::optional<std::string> argument_rule_reason(std::string_view name, std::span<const Argument> arguments) {
    if (name == "git") return git_reason(arguments);
    if (name == "sed") return sed_reason(arguments);
    if (name == "find") return find_reason(arguments);
    if (name == "sort") return sort_reason(arguments);
    if (name == "uniq") return uniq_reason(arguments);
    if (name == "rg") return rg_reason(arguments);
    if (name == "date") return date_reason(arguments);
    if (name == "less") return less_reason(arguments);
    if (name == "file") return file_reason(arguments);
    if (name == "test" || name == "[") return test_reason(name, arguments);
    if (name == "printf") return printf_reason(arguments);
    return std::nullopt;
}

}  // namespace orvik::bash_security
