// Per-command argument rules. Each reads the literal arguments the way the
// program's own option parser does, so spelling, clustering and
// abbreviation do not hide an option.
#include "bash_security/argument_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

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

template <class Pred>
std::optional<std::string> first_refused(const ScannedArguments& scanned, std::string_view command, Pred pred) {
    if (const auto* option = first_option(scanned, pred)) return writes_or_runs(command, *option);
    return std::nullopt;
}

std::string unknown_option_reason(std::string_view command, std::string_view option, const Argument& next) {
    return fmt::format("{} option `{}` is unknown and could take `{}` as its value", command, option, next.value);
}

// Runs `check` on the arguments as the table reads them, and again after
// each unknown option as if it had taken the next word as its value (which
// would make the words after it options, or no longer options). An unknown
// option followed by "--" (or by what could be "--") needs review at once.
// `check` gets the scan and whether it covers every argument.
template <class Scan, class Check>
std::optional<std::string> check_every_reading(std::string_view command, std::span<const Argument> arguments,
                                               Scan scan, Check check) {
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
                                                std::initializer_list<std::string_view> longs) {
    return check_every_reading(command, arguments, grammar, [&](const ScannedArguments& scanned, bool) {
        return first_refused(scanned, command, [&](const ScannedOption& o) {
            return is_short(o, shorts) || could_be_any(o, longs);
        });
    });
}

// --- sed ---
constexpr LongOption kSedLong[] = {
    {"expression", Required}, {"file", Required}, {"in-place", Optional}, {"line-length", Required},
    {"quiet"}, {"silent"}, {"debug"}, {"follow-symlinks"}, {"posix"}, {"regexp-extended"}, {"sandbox"},
    {"separate"}, {"unbuffered"}, {"null-data"}, {"zero-terminated"}, {"binary"}, {"help"}, {"version"},
};
constexpr OptionGrammar kSed{"efl", "i", kSedLong};

bool is_sed_script_option(const ScannedOption& o) { return is_short(o, "e") || could_be_any(o, {"expression"}); }
bool is_sed_file_option(const ScannedOption& o) { return is_short(o, "f") || could_be_any(o, {"file"}); }
bool sed_script_file_given(const ScannedArguments& scanned) {
    return first_option(scanned, is_sed_file_option) != nullptr;
}

std::optional<std::string> sed_scan_reason(const ScannedArguments& scanned, bool whole) {
    if (first_option(scanned, [](const ScannedOption& o) { return is_short(o, "i") || could_be_any(o, {"in-place"}); }))
        return "sed -i mutates files in place";
    if (const auto* option = first_option(scanned, [](const ScannedOption& o) { return could_be_any(o, {"sandbox"}); }))
        return fmt::format("sed option `{}` requires review", option->written);
    if (!whole) return std::nullopt;

    std::vector<const Argument*> scripts;
    std::vector<std::string> attached;
    for (const auto& option : scanned.options) {
        if (!is_sed_script_option(option)) continue;
        if (option.has_attached)
            attached.push_back(option.attached);
        else if (option.argument)
            scripts.push_back(option.argument);
    }
    if (scripts.empty() && attached.empty() && !sed_script_file_given(scanned)) {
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

std::optional<std::string> sed_reason(std::span<const Argument> arguments) {
    if (auto reason = sed_in_place_reason(arguments)) return reason;
    return check_every_reading("sed", arguments, kSed, [](const ScannedArguments& scanned, bool whole) {
        return sed_scan_reason(scanned, whole);
    });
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
    return check_every_reading(
        "uniq", arguments, kUniq, [](const ScannedArguments& scanned, bool whole) -> std::optional<std::string> {
            if (whole && scanned.operands.size() >= 2)
                return fmt::format("uniq with a second operand writes to `{}`", scanned.operands[1]->value);
            return std::nullopt;
        });
}

// --- find ---
constexpr std::array<std::string_view, 5> kFindActions = {"-exec", "-execdir", "-ok", "-okdir", "-delete"};
constexpr std::array<std::string_view, 4> kFindWriters = {"-fprint", "-fprint0", "-fprintf", "-fls"};
// Tests and options that read the next word as their value (find's manual).
constexpr std::array<std::string_view, 36> kFindWithValue = {
    "-regextype", "-maxdepth", "-mindepth", "-amin",   "-anewer", "-atime",     "-cmin",  "-cnewer", "-ctime",
    "-fstype",    "-gid",      "-group",    "-ilname", "-iname",  "-inum",      "-ipath", "-iregex", "-iwholename",
    "-links",     "-lname",    "-mmin",     "-mtime",  "-name",   "-newer",     "-path",  "-perm",   "-regex",
    "-samefile",  "-size",     "-type",     "-uid",    "-used",   "-user",      "-wholename", "-xtype", "-context",
};
constexpr std::array<std::string_view, 33> kFindWithoutValue = {
    "-print", "-print0", "-ls", "-prune", "-quit", "-true", "-false", "-empty", "-depth", "-d", "-mount",
    "-xdev", "-noleaf", "-ignore_readdir_race", "-noignore_readdir_race", "-daystart", "-follow", "-readable",
    "-writable", "-executable", "-nouser", "-nogroup", "-warn", "-nowarn", "-help", "-version", "-a", "-o",
    "-and", "-or", "-not", "-printf", "-files0-from",
};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// -newerXY with X and Y among a B c m t.
bool is_find_newer_xy(std::string_view word) {
    constexpr std::string_view kTimes = "aBcmt";
    return word.size() == 8 && word.starts_with("-newer") && kTimes.find(word[6]) != std::string_view::npos &&
           kTimes.find(word[7]) != std::string_view::npos;
}

std::optional<std::string> find_word_reason(std::string_view word) {
    if (in_list(kFindActions, word)) return fmt::format("find with `{}` can execute or delete files", word);
    if (in_list(kFindWriters, word)) return fmt::format("find with `{}` can write files", word);
    return std::nullopt;
}

std::optional<std::string> find_reason(std::span<const Argument> arguments) {
    std::size_t i = 0;
    // Leading options: -H -L -P, -D with its list, -O with an attached level.
    while (i < arguments.size() && !arguments[i].opaque) {
        const std::string_view word = arguments[i].value;
        if (word == "-H" || word == "-L" || word == "-P" || (word.starts_with("-O") && word.size() > 2)) {
            ++i;
        } else if (word == "-D") {
            i += 2;
        } else {
            break;
        }
    }
    for (; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        if (arg.opaque) continue;
        const std::string_view word = arg.value;
        if (auto reason = find_word_reason(word)) return reason;
        if (word == "-printf" || word == "-files0-from" || in_list(kFindWithValue, word) || is_find_newer_xy(word)) {
            ++i;  // the value, whatever it looks like
            continue;
        }
        if (!word.starts_with('-') || word.size() < 2 || in_list(kFindWithoutValue, word)) continue;
        // An unknown test makes find fail, unless it is one this table lacks
        // and takes the next word as its value.
        if (i + 1 < arguments.size()) {
            const Argument& next = arguments[i + 1];
            if (next.opaque || next.value == "--" || find_word_reason(next.value))
                return unknown_option_reason("find", word, next);
        }
    }
    return std::nullopt;
}

// --- git ---
constexpr std::array<std::string_view, 8> kGitReadOnly = {"log",    "show",     "diff",     "grep",
                                                          "status", "ls-files", "describe", "rev-parse"};

// Options of log, show and diff whose value git takes from the next word
// when it is not attached: found by trying each option of the manual on
// this machine's git in front of --output=<file>.
#define ORVIK_GIT_HISTORY_VALUES                                                                                    \
    {"after", Required}, {"anchored", Required}, {"author", Required}, {"before", Required},                       \
        {"color-moved-ws", Required}, {"committer", Required}, {"date", Required}, {"diff-algorithm", Required},   \
        {"diff-filter", Required}, {"diff-merges", Required}, {"dst-prefix", Required}, {"encoding", Required},    \
        {"exclude", Required}, {"exclude-hidden", Required}, {"find-object", Required}, {"glob", Required},        \
        {"grep", Required}, {"grep-reflog", Required}, {"ignore-matching-lines", Required},                        \
        {"inter-hunk-context", Required}, {"line-prefix", Required}, {"max-count", Required},                      \
        {"output", Required}, {"output-indicator-context", Required}, {"output-indicator-new", Required},          \
        {"output-indicator-old", Required}, {"rotate-to", Required}, {"since", Required},                          \
        {"since-as-filter", Required}, {"skip", Required}, {"skip-to", Required}, {"src-prefix", Required},        \
        {"until", Required}, {"word-diff-regex", Required}, {"ws-error-highlight", Required},                      \
        {"stat-width", Required}, {"stat-name-width", Required}, {"stat-count", Required},                         \
        {"stat-graph-width", Required}, {"default", Required}
// The options of the manual whose value, if any, must be attached with "=".
#define ORVIK_GIT_HISTORY_FLAGS                                                                                     \
    {"abbrev", Optional}, {"abbrev-commit"}, {"all"}, {"all-match"}, {"alternate-refs"},                           \
        {"ancestry-path", Optional}, {"author-date-order"}, {"base"}, {"basic-regexp"}, {"binary"}, {"bisect"},    \
        {"boundary"}, {"branches", Optional}, {"break-rewrites", Optional}, {"cc"}, {"check"}, {"cherry"},         \
        {"cherry-mark"}, {"cherry-pick"}, {"children"}, {"clear-decorations"}, {"color", Optional},                \
        {"color-moved", Optional}, {"color-words", Optional}, {"combined-all-paths"}, {"compact-summary"},         \
        {"cumulative"}, {"date-order"}, {"decorate", Optional}, {"dense"}, {"dirstat", Optional},                  \
        {"dirstat-by-file", Optional}, {"do-walk"}, {"exclude-first-parent-only"}, {"exit-code"},                  \
        {"expand-tabs", Optional}, {"ext-diff"}, {"extended-regexp"}, {"find-copies", Optional},                   \
        {"find-copies-harder"}, {"find-renames", Optional}, {"first-parent"}, {"fixed-strings"}, {"follow"},       \
        {"format", Optional}, {"full-diff"}, {"full-history"}, {"full-index"}, {"function-context"}, {"graph"},    \
        {"histogram"}, {"ignore-all-space"}, {"ignore-blank-lines"}, {"ignore-cr-at-eol"}, {"ignore-missing"},     \
        {"ignore-space-at-eol"}, {"ignore-space-change"}, {"ignore-submodules", Optional}, {"indent-heuristic"},   \
        {"invert-grep"}, {"irreversible-delete"}, {"ita-invisible-in-index"}, {"left-only"}, {"left-right"},       \
        {"log-size"}, {"max-parents", Optional}, {"merge"}, {"merge-base"}, {"merges"}, {"min-parents", Optional}, \
        {"minimal"}, {"name-only"}, {"name-status"}, {"no-abbrev"}, {"no-abbrev-commit"}, {"no-color"},            \
        {"no-color-moved"}, {"no-color-moved-ws"}, {"no-decorate"}, {"no-diff-merges"}, {"no-expand-tabs"},        \
        {"no-ext-diff"}, {"no-indent-heuristic"}, {"no-index"}, {"no-max-parents"}, {"no-merges"},                 \
        {"no-min-parents"}, {"no-notes"}, {"no-patch"}, {"no-prefix"}, {"no-relative"}, {"no-renames"},            \
        {"no-textconv"}, {"no-walk", Optional}, {"not"}, {"notes", Optional}, {"numstat"}, {"oneline"}, {"ours"},  \
        {"parents"}, {"patch"}, {"patch-with-raw"}, {"patch-with-stat"}, {"patience"}, {"perl-regexp"},            \
        {"pickaxe-all"}, {"pickaxe-regex"}, {"pretty", Optional}, {"quiet"}, {"raw"}, {"reflog"},                  \
        {"regexp-ignore-case"}, {"relative", Optional}, {"relative-date"}, {"remotes", Optional},                  \
        {"remove-empty"}, {"reverse"}, {"right-only"}, {"shortstat"}, {"show-linear-break", Optional},             \
        {"show-notes", Optional}, {"show-pulls"}, {"show-signature"}, {"simplify-by-decoration"},                  \
        {"simplify-merges"}, {"single-worktree"}, {"source"}, {"sparse"}, {"standard-notes"}, {"stat", Optional},  \
        {"stdin"}, {"submodule", Optional}, {"summary"}, {"tags", Optional}, {"text"}, {"textconv"}, {"theirs"},   \
        {"topo-order"}, {"unified", Optional}, {"walk-reflogs"}, {"word-diff", Optional}, {"cached"},              \
        {"staged"}, {"no-mailmap"}, {"mailmap"}, {"use-mailmap"}, {"no-use-mailmap"}, {"rename-empty"},            \
        {"no-rename-empty"}, {"no-standard-notes"}, {"no-show-signature"}, {"patch-with-raw"}, {"z"}, {"no-stat"}

constexpr LongOption kGitLogLong[] = {ORVIK_GIT_HISTORY_VALUES, ORVIK_GIT_HISTORY_FLAGS, {"decorate-refs", Required},
                                      {"decorate-refs-exclude", Required}};
constexpr LongOption kGitDiffLong[] = {ORVIK_GIT_HISTORY_VALUES, ORVIK_GIT_HISTORY_FLAGS};
#undef ORVIK_GIT_HISTORY_VALUES
#undef ORVIK_GIT_HISTORY_FLAGS
// log, show and diff match long names exactly: "--out=x" is an error, not --output.
constexpr OptionGrammar kGitLog{"GILOSln", "BCMUX", kGitLogLong, {}, false, true, true};
constexpr OptionGrammar kGitDiff{"GIOSln", "BCMUX", kGitDiffLong, {}, false, true, true};

constexpr LongOption kGitGrepLong[] = {
    {"after-context", Required}, {"before-context", Required}, {"context", Required}, {"max-count", Required},
    {"max-depth", Required}, {"threads", Required}, {"color", Optional}, {"open-files-in-pager", Optional},
    {"all-match"}, {"and"}, {"basic-regexp"}, {"break"}, {"cached"}, {"column"}, {"count"}, {"exclude-standard"},
    {"extended-regexp"}, {"files-with-matches"}, {"files-without-match"}, {"fixed-strings"}, {"full-name"},
    {"function-context"}, {"heading"}, {"ignore-case"}, {"invert-match"}, {"line-number"}, {"name-only"},
    {"no-color"}, {"no-exclude-standard"}, {"no-index"}, {"no-recursive"}, {"no-textconv"}, {"not"}, {"null"},
    {"only-matching"}, {"or"}, {"perl-regexp"}, {"quiet"}, {"recurse-submodules"}, {"recursive"},
    {"show-function"}, {"text"}, {"textconv"}, {"untracked"}, {"word-regexp"}, {"no-untracked"},
};
// git grep's option parser takes unique abbreviations and "-3" for a context of three lines.
constexpr OptionGrammar kGitGrep{"ABCefm", "O", kGitGrepLong, "EFGHILPWacehilnopqrvwz", true, true, true};

constexpr LongOption kGitStatusLong[] = {
    {"porcelain", Optional}, {"untracked-files", Optional}, {"ignored", Optional}, {"ignore-submodules", Optional},
    {"column", Optional}, {"find-renames", Optional}, {"short"}, {"branch"}, {"show-stash"}, {"long"},
    {"verbose"}, {"null"}, {"no-column"}, {"ahead-behind"}, {"no-ahead-behind"}, {"renames"}, {"no-renames"},
};
constexpr OptionGrammar kGitStatus{"", "uM", kGitStatusLong};

constexpr LongOption kGitLsFilesLong[] = {
    {"exclude", Required}, {"exclude-from", Required}, {"exclude-per-directory", Required},
    {"with-tree", Required}, {"format", Required}, {"abbrev", Optional}, {"cached"}, {"deleted"}, {"modified"},
    {"others"}, {"ignored"}, {"stage"}, {"killed"}, {"directory"}, {"no-empty-directory"}, {"unmerged"},
    {"resolve-undo"}, {"exclude-standard"}, {"error-unmatch"}, {"full-name"}, {"recurse-submodules"}, {"debug"},
    {"eol"}, {"deduplicate"}, {"sparse"}, {"empty-directory"},
};
constexpr OptionGrammar kGitLsFiles{"xX", "", kGitLsFilesLong};

constexpr LongOption kGitDescribeLong[] = {
    {"candidates", Required}, {"match", Required}, {"exclude", Required}, {"abbrev", Optional},
    {"dirty", Optional}, {"broken", Optional}, {"all"}, {"tags"}, {"contains"}, {"debug"}, {"long"},
    {"exact-match"}, {"always"}, {"first-parent"},
};
constexpr OptionGrammar kGitDescribe{"", "", kGitDescribeLong};

// rev-parse reads its options one by one and exactly.
constexpr LongOption kGitRevParseLong[] = {
    {"default", Required}, {"prefix", Required}, {"resolve-git-dir", Required}, {"git-path", Required},
    {"short", Optional}, {"abbrev-ref", Optional}, {"branches", Optional}, {"tags", Optional},
    {"remotes", Optional}, {"glob", Optional}, {"exclude", Optional}, {"exclude-hidden", Optional},
    {"disambiguate", Optional}, {"path-format", Optional}, {"show-object-format", Optional},
    {"since", Optional}, {"after", Optional}, {"until", Optional}, {"before", Optional},
};
constexpr OptionGrammar kGitRevParse{"", "", kGitRevParseLong, {}, false};

bool git_history_refusal(const ScannedOption& o) {
    if (o.short_name != 0) return false;
    const bool textual = could_be_any(o, {"output", "ext-diff", "show-signature", "textconv"});
    // The %G placeholders verify signatures, as --show-signature does.
    const bool signature = could_be_any(o, {"format", "pretty"}) && o.written.find("%G") != std::string::npos;
    return textual || signature;
}

bool git_grep_refusal(const ScannedOption& o) {
    return is_short(o, "O") || could_be_any(o, {"open-files-in-pager", "textconv"});
}

const OptionGrammar* git_grammar(std::string_view sub) {
    if (sub == "log" || sub == "show") return &kGitLog;
    if (sub == "diff") return &kGitDiff;
    if (sub == "grep") return &kGitGrep;
    if (sub == "status") return &kGitStatus;
    if (sub == "ls-files") return &kGitLsFiles;
    if (sub == "describe") return &kGitDescribe;
    if (sub == "rev-parse") return &kGitRevParse;
    return nullptr;
}

std::optional<std::string> git_reason(std::span<const Argument> arguments) {
    const std::string_view sub = arguments.empty() ? std::string_view() : std::string_view(arguments[0].value);
    const OptionGrammar* grammar = arguments.empty() || arguments[0].opaque ? nullptr : git_grammar(sub);
    if (!grammar) return fmt::format("git subcommand `{}` is not in the read-only allowlist", sub);
    const bool history = sub == "log" || sub == "show" || sub == "diff";
    const bool grep = sub == "grep";
    return check_every_reading("git", arguments.subspan(1), *grammar, [&](const ScannedArguments& scanned, bool) {
        return first_refused(scanned, "git", [&](const ScannedOption& o) {
            return (history && git_history_refusal(o)) || (grep && git_grep_refusal(o));
        });
    });
}

// --- rg ---
constexpr LongOption kRgLong[] = {
    {"after-context", Required}, {"before-context", Required}, {"color", Required}, {"colors", Required},
    {"context", Required}, {"context-separator", Required}, {"dfa-size-limit", Required}, {"encoding", Required},
    {"engine", Required}, {"field-context-separator", Required}, {"field-match-separator", Required},
    {"file", Required}, {"glob", Required}, {"iglob", Required}, {"ignore-file", Required},
    {"max-columns", Required}, {"max-count", Required}, {"max-depth", Required}, {"max-filesize", Required},
    {"path-separator", Required}, {"pre", Required}, {"pre-glob", Required}, {"regex-size-limit", Required},
    {"regexp", Required}, {"replace", Required}, {"sort", Required}, {"sortr", Required}, {"threads", Required},
    {"type", Required}, {"type-add", Required}, {"type-clear", Required}, {"type-not", Required},
    {"hostname-bin", Required}, {"hyperlink-format", Required},
    {"auto-hybrid-regex"}, {"binary"}, {"block-buffered"}, {"byte-offset"}, {"case-sensitive"}, {"column"},
    {"count"}, {"count-matches"}, {"crlf"}, {"debug"}, {"files"}, {"files-with-matches"},
    {"files-without-match"}, {"fixed-strings"}, {"follow"}, {"glob-case-insensitive"}, {"heading"}, {"help"},
    {"hidden"}, {"ignore-case"}, {"ignore-file-case-insensitive"}, {"include-zero"}, {"invert-match"}, {"json"},
    {"line-buffered"}, {"line-number"}, {"line-regexp"}, {"max-columns-preview"}, {"mmap"}, {"multiline"},
    {"multiline-dotall"}, {"no-config"}, {"no-context-separator"}, {"no-filename"}, {"no-heading"},
    {"no-ignore"}, {"no-ignore-dot"}, {"no-ignore-exclude"}, {"no-ignore-files"}, {"no-ignore-global"},
    {"no-ignore-messages"}, {"no-ignore-parent"}, {"no-ignore-vcs"}, {"no-line-number"}, {"no-messages"},
    {"no-mmap"}, {"no-pcre2-unicode"}, {"no-require-git"}, {"no-unicode"}, {"null"}, {"null-data"},
    {"one-file-system"}, {"only-matching"}, {"passthru"}, {"pcre2"}, {"pcre2-version"}, {"pretty"}, {"quiet"},
    {"search-zip"}, {"smart-case"}, {"stats"}, {"text"}, {"trim"}, {"type-list"}, {"unicode"}, {"unrestricted"},
    {"version"}, {"vimgrep"}, {"with-filename"}, {"word-regexp"}, {"no-binary"}, {"no-block-buffered"},
    {"no-column"}, {"no-crlf"}, {"no-encoding"}, {"no-fixed-strings"}, {"no-follow"}, {"no-glob-case-insensitive"},
    {"no-hidden"}, {"no-ignore-file-case-insensitive"}, {"no-include-zero"}, {"no-invert-match"},
    {"no-line-buffered"}, {"no-max-columns-preview"}, {"no-multiline"}, {"no-multiline-dotall"}, {"no-pcre2"},
    {"no-pre"}, {"no-search-zip"}, {"no-sort-files"}, {"no-text"}, {"no-trim"}, {"passthrough"}, {"sort-files"},
    {"no-one-file-system"}, {"no-auto-hybrid-regex"}, {"no-unrestricted"},
};
// rg's parser knows no abbreviations.
constexpr OptionGrammar kRg{"ABCEMTdefgjmrt", "", kRgLong, "0ABCEFHILMNPSTUVabcdefghijlmnopqrstuvwxz", false};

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
    return check_every_reading(
        "date", arguments, kDate, [](const ScannedArguments& scanned, bool whole) -> std::optional<std::string> {
            if (const auto* option = first_option(
                    scanned, [](const ScannedOption& o) { return is_short(o, "s") || could_be_any(o, {"set"}); }))
                return fmt::format("date option `{}` sets the system clock", option->written);
            if (!whole) return std::nullopt;
            for (const auto* operand : scanned.operands)
                if (operand->opaque || !operand->value.starts_with('+'))
                    return fmt::format("date operand `{}` sets the system clock", operand->value);
            return std::nullopt;
        });
}

// --- less ---
// Long names are matched without regard to case (--LOG-FILE is a second
// option beside --log-file, with the same value).
constexpr LongOption kLessLong[] = {
    {"buffers", Required}, {"color", Required}, {"max-back-scroll", Required}, {"jump-target", Required},
    {"lesskey-file", Required}, {"lesskey-src", Required}, {"lesskey-content", Required}, {"log-file", Required},
    {"pattern", Required}, {"prompt", Required}, {"tag", Required}, {"tag-file", Required}, {"tabs", Required},
    {"max-forw-scroll", Required}, {"window", Required}, {"quotes", Required}, {"shift", Required},
    {"line-num-width", Required}, {"rscroll", Required}, {"status-col-width", Required}, {"wheel-lines", Required},
    {"header", Required}, {"help"}, {"search-skip-screen"}, {"auto-buffers"}, {"clear-screen"}, {"dumb"},
    {"quit-at-eof"}, {"force"}, {"quit-if-one-screen"}, {"hilite-search"}, {"ignore-case"}, {"status-column"},
    {"quit-on-intr"}, {"no-lessopen"}, {"long-prompt"}, {"line-numbers"}, {"quiet"}, {"silent"},
    {"raw-control-chars"}, {"squeeze-blank-lines"}, {"chop-long-lines"}, {"underline-special"}, {"version"},
    {"hilite-unread"}, {"no-init"}, {"tilde"}, {"file-size"}, {"follow-name"}, {"incsearch"}, {"mouse"},
    {"no-keypad"}, {"no-histdups"}, {"save-marks"}, {"use-backslash"}, {"use-color"}, {"exit-follow-on-close"},
    {"no-number-headers"}, {"no-search-headers"}, {"no-vbell"}, {"redraw-on-quit"}, {"search-options"},
};
// Letters whose value is the rest of the word, or the next word; a value
// ends at a dollar sign, after which letters are options again.
constexpr std::string_view kLessValueLetters = "bDhjkoOpPtTxyz\"#";
constexpr OptionGrammar kLess{kLessValueLetters, "", kLessLong, {}, true, true, true, true};

void scan_less_letters(std::string_view letters, const Argument& arg, std::size_t index,
                       std::span<const Argument> arguments, std::size_t& i, ScannedArguments& out) {
    for (std::size_t k = 0; k < letters.size(); ++k) {
        ScannedOption option{.written = std::string(arg.value), .short_name = letters[k], .index = index};
        if (kLessValueLetters.find(letters[k]) == std::string_view::npos) {
            out.options.push_back(std::move(option));
            continue;
        }
        std::string_view value = letters.substr(k + 1);
        const Argument* taken = nullptr;
        if (value.empty() && i + 1 < arguments.size() && !arguments[i + 1].opaque) {
            taken = &arguments[++i];
            value = taken->value;
            option.argument = taken;
        } else {
            option.has_attached = true;
        }
        const auto dollar = value.find('$');
        option.attached = std::string(value.substr(0, dollar));
        out.options.push_back(std::move(option));
        if (dollar != std::string_view::npos)
            scan_less_letters(value.substr(dollar + 1), taken ? *taken : arg, taken ? i : index, arguments, i, out);
        return;
    }
}

ScannedArguments scan_less(std::span<const Argument> arguments) {
    ScannedArguments out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        const std::string_view text = arg.value;
        if (arg.opaque || text.size() < 2 || (text.front() != '-' && text.front() != '+')) {
            out.operands.push_back(&arg);
        } else if (text == "--") {
            out.double_dash = i;
            for (++i; i < arguments.size(); ++i) out.operands.push_back(&arguments[i]);
        } else if (text.front() == '+') {
            out.options.push_back({.written = std::string(text), .short_name = '+', .index = i});
        } else if (text.starts_with("--")) {
            auto scanned = scan_options(arguments.subspan(i, std::min<std::size_t>(2, arguments.size() - i)), kLess);
            auto& option = scanned.options.front();
            option.long_written = util::ascii_lower(option.long_written);
            option.index = i;
            if (option.argument) ++i;
            out.options.push_back(std::move(option));
        } else if (text[1] == '+') {
            // "-+x" puts option x back to its default.
            out.options.push_back({.written = std::string(text), .index = i});
        } else {
            scan_less_letters(text.substr(1), arg, i, arguments, i, out);
        }
    }
    return out;
}

std::optional<std::string> less_reason(std::span<const Argument> arguments) {
    return check_every_reading(
        "less", arguments, scan_less, [](const ScannedArguments& scanned, bool) -> std::optional<std::string> {
            // A tag opens the file a tags file names for it.
            if (const auto* tag = first_option(
                    scanned, [](const ScannedOption& o) { return is_short(o, "t") || could_be_any(o, {"tag"}); }))
                return fmt::format("less option `{}` opens the file a tags file names", tag->written);
            return first_refused(scanned, "less", [](const ScannedOption& o) {
                if (o.short_name == '+' || is_short(o, "oOk")) return true;
                if (o.short_name != 0 || o.long_written.empty()) return false;
                return could_be_any(o, {"log-file", "lesskey-file", "lesskey-src", "lesskey-content"}) ||
                       o.long_written.starts_with("lesskey");
            });
        });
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

// --- paths ---
constexpr LongOption kGrepLong[] = {
    {"regexp", Required}, {"file", Required}, {"max-count", Required}, {"label", Required},
    {"binary-files", Required}, {"directories", Required}, {"devices", Required}, {"include", Required},
    {"exclude", Required}, {"exclude-from", Required}, {"exclude-dir", Required}, {"before-context", Required},
    {"after-context", Required}, {"context", Required}, {"group-separator", Required}, {"color", Optional},
    {"colour", Optional},
};
constexpr OptionGrammar kGrep{"efmdDABC", "", kGrepLong};

constexpr LongOption kLsLong[] = {
    {"block-size", Required}, {"format", Required}, {"hide", Required}, {"indicator-style", Required},
    {"ignore", Required}, {"quoting-style", Required}, {"sort", Required}, {"time", Required},
    {"time-style", Required}, {"tabsize", Required}, {"width", Required}, {"color", Optional},
    {"classify", Optional}, {"hyperlink", Optional}, {"recursive"},
};
constexpr OptionGrammar kLs{"ITw", "", kLsLong};

void add_path(std::vector<PathOperand>& out, const Argument* argument, bool tree, std::size_t skip = 0) {
    if (argument) out.push_back({argument, skip, tree});
}

FileHolds holds_data(const ScannedOption&) { return FileHolds::Data; }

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
            const std::size_t skip = option.short_name != 0
                                         ? option.written.size() - option.attached.size()
                                         : std::string::npos;
            add_path(out, &arguments[option.index], false, skip);
        } else {
            continue;
        }
        out.back().holds = holds_of(option);
    }
    return out;
}

// The files the r and R commands of a script given in an argument read.
void add_sed_reads(std::vector<PathOperand>& out, const Argument* argument, std::string_view script) {
    std::vector<std::string> reads;
    sed_script_writes_or_runs(script, &reads);
    for (auto& read : reads) out.push_back({.argument = argument, .inner = std::move(read)});
}

std::vector<PathOperand> sed_paths(std::span<const Argument> arguments) {
    const auto scanned = scan_options(arguments, kSed);
    const bool script_option = first_option(scanned, [](const ScannedOption& o) {
                                   return is_sed_script_option(o) || is_sed_file_option(o);
                               }) != nullptr;
    auto out = scanned_paths(scanned, arguments, script_option ? 0 : 1, false, is_sed_file_option,
                             [](const ScannedOption&) { return FileHolds::SedScript; });
    if (!script_option && !scanned.operands.empty())
        add_sed_reads(out, scanned.operands.front(), scanned.operands.front()->value);
    for (const auto& option : scanned.options) {
        if (!is_sed_script_option(option)) continue;
        if (option.has_attached)
            add_sed_reads(out, &arguments[option.index], option.attached);
        else if (option.argument)
            add_sed_reads(out, option.argument, option.argument->value);
    }
    return out;
}

// --- wc ---
constexpr LongOption kWcLong[] = {
    {"bytes"}, {"chars"}, {"lines"}, {"files0-from", Required}, {"max-line-length"}, {"words"},
    {"total", Required}, {"help"}, {"version"},
};
constexpr OptionGrammar kWc{"", "", kWcLong};

bool is_files0_from(const ScannedOption& o) { return o.short_name == 0 && could_be_any(o, {"files0-from"}); }
FileHolds nul_names_if_files0(const ScannedOption& o) {
    return is_files0_from(o) ? FileHolds::NulNames : FileHolds::Data;
}

auto any_option_value = [](const ScannedOption& o) { return o.argument || o.has_attached; };

// A pattern first, unless an option gives it.
std::size_t pattern_operands(const ScannedArguments& scanned, std::string_view letters,
                             std::initializer_list<std::string_view> longs) {
    return first_option(scanned, [&](const ScannedOption& o) { return is_short(o, letters) || could_be_any(o, longs); })
               ? 0
               : 1;
}

// Programs without a table: words that do not begin with "-", the value of
// "--name=value", and every word after "--".
std::vector<PathOperand> plain_paths(std::span<const Argument> arguments, bool tree) {
    std::vector<PathOperand> out;
    bool ended = false;
    for (const auto& arg : arguments) {
        const std::string_view text = arg.value;
        if (!ended && !arg.opaque && !arg.unresolved && text == "--") {
            ended = true;
        } else if (ended || arg.opaque || !text.starts_with('-') || text == "-") {
            add_path(out, &arg, tree);
        } else if (text.starts_with("--") && text.find('=') != std::string_view::npos) {
            add_path(out, &arg, false, std::string::npos);
        }
    }
    return out;
}

std::vector<PathOperand> find_paths(std::span<const Argument> arguments) {
    std::vector<PathOperand> out;
    std::size_t i = 0;
    while (i < arguments.size() && !arguments[i].opaque &&
           (arguments[i].value == "-H" || arguments[i].value == "-L" || arguments[i].value == "-P" ||
            arguments[i].value == "-D" || arguments[i].value.starts_with("-O")))
        i += arguments[i].value == "-D" ? 2 : 1;
    // Starting points: the words before the expression.
    for (; i < arguments.size(); ++i) {
        const std::string_view word = arguments[i].value;
        if (!arguments[i].opaque && (word.starts_with('-') || word == "(" || word == "!" || word == ")" || word == ","))
            break;
        add_path(out, &arguments[i], true);
    }
    for (; i + 1 < arguments.size(); ++i) {
        const std::string_view word = arguments[i].value;
        if (arguments[i].opaque) continue;
        if (word == "-files0-from") {
            add_path(out, &arguments[++i], false);
            out.back().holds = FileHolds::NulTrees;
        } else if (word == "-newer" || word == "-anewer" || word == "-cnewer" || word == "-samefile" ||
                   (is_find_newer_xy(word) && word[7] != 't'))
            add_path(out, &arguments[++i], false);
        else if (word == "-printf" || in_list(kFindWithValue, word) || is_find_newer_xy(word))
            ++i;
    }
    return out;
}

std::vector<PathOperand> git_paths(std::span<const Argument> arguments) {
    const OptionGrammar* grammar = arguments.empty() ? nullptr : git_grammar(arguments[0].value);
    if (!grammar) return {};
    const auto rest = arguments.subspan(1);
    const auto scanned = scan_options(rest, *grammar);
    const bool grep = arguments[0].value == "grep";
    const bool no_index = first_option(scanned, [](const ScannedOption& o) { return could_be_any(o, {"no-index"}); });
    // git grep's first operand is the pattern unless -e or -f gives it.
    const std::size_t skip = grep ? pattern_operands(scanned, "ef", {}) : 0;
    return scanned_paths(scanned, rest, skip, no_index, any_option_value);
}

constexpr std::array<std::string_view, 12> kRuled = {"git",  "sed", "find", "sort", "uniq", "rg",
                                                     "date", "less", "file", "test", "[",    "printf"};

}  // namespace

bool has_argument_rules(std::string_view name) {
    return std::find(kRuled.begin(), kRuled.end(), name) != kRuled.end();
}

std::vector<PathOperand> path_operands(std::string_view name, std::span<const Argument> arguments) {
    if (name == "echo" || name == "printf" || name == "pwd" || name == "whoami" || name == "uname" ||
        name == "id" || name == "which" || name == "tr")
        return {};
    if (name == "git") return git_paths(arguments);
    if (name == "find") return find_paths(arguments);
    if (name == "grep" || name == "egrep" || name == "fgrep") {
        const auto scanned = scan_options(arguments, kGrep);
        const bool tree =
            first_option(scanned, [](const ScannedOption& o) {
                return is_short(o, "rR") || could_be_any(o, {"recursive", "dereference-recursive"}) ||
                       ((is_short(o, "d") || could_be_any(o, {"directories"})) &&
                        (o.attached == "recurse" || (o.argument && o.argument->value == "recurse")));
            }) != nullptr;
        return scanned_paths(scanned, arguments, pattern_operands(scanned, "ef", {"regexp", "file"}), tree,
                             [](const ScannedOption& o) {
                                 return is_short(o, "f") || could_be_any(o, {"file", "exclude-from"});
                             });
    }
    if (name == "rg") {
        const auto scanned = scan_options(arguments, kRg);
        const std::size_t skip =
            first_option(scanned, [](const ScannedOption& o) { return could_be_any(o, {"files", "type-list"}); })
                ? 0
                : pattern_operands(scanned, "ef", {"regexp", "file"});
        return scanned_paths(scanned, arguments, skip, true, [](const ScannedOption& o) {
            return is_short(o, "f") || could_be_any(o, {"file", "ignore-file"});
        });
    }
    if (name == "sed") return sed_paths(arguments);
    if (name == "date")
        return scanned_paths(scan_options(arguments, kDate), arguments, std::numeric_limits<std::size_t>::max(),
                             false, [](const ScannedOption& o) {
                                 return is_short(o, "fr") || could_be_any(o, {"file", "reference"});
                             });
    if (name == "ls") {
        const auto scanned = scan_options(arguments, kLs);
        const bool tree = first_option(scanned, [](const ScannedOption& o) {
                              return is_short(o, "R") || could_be_any(o, {"recursive"});
                          }) != nullptr;
        return scanned_paths(scanned, arguments, 0, tree, [](const ScannedOption&) { return false; });
    }
    if (name == "sort")
        return scanned_paths(scan_options(arguments, kSort), arguments, 0, false, any_option_value,
                             nul_names_if_files0);
    if (name == "wc")
        return scanned_paths(scan_options(arguments, kWc), arguments, 0, false, is_files0_from, nul_names_if_files0);
    if (name == "uniq") return scanned_paths(scan_options(arguments, kUniq), arguments, 0, false, any_option_value);
    if (name == "file") {
        // -m takes a list of magic files, one after another ":".
        auto is_magic = [](const ScannedOption& o) { return is_short(o, "m") || could_be_any(o, {"magic-file"}); };
        const auto scanned = scan_options(arguments, kFile);
        auto out = scanned_paths(
            scanned, arguments, 0, false, [&](const ScannedOption& o) { return any_option_value(o) && !is_magic(o); },
            [](const ScannedOption& o) {
                return is_short(o, "f") || could_be_any(o, {"files-from"}) ? FileHolds::LineNames : FileHolds::Data;
            });
        for (const auto& option : scanned.options) {
            if (!is_magic(option) || (!option.argument && !option.has_attached)) continue;
            const Argument* argument = option.argument ? option.argument : &arguments[option.index];
            const std::string_view list = option.argument ? std::string_view(option.argument->value) : option.attached;
            for (std::size_t start = 0; start <= list.size();) {
                const auto colon = std::min(list.find(':', start), list.size());
                out.push_back({.argument = argument, .inner = std::string(list.substr(start, colon - start))});
                start = colon + 1;
            }
        }
        return out;
    }
    if (name == "less") return scanned_paths(scan_less(arguments), arguments, 0, false, any_option_value);
    auto out = plain_paths(arguments, false);
    if (name == "strings")
        for (auto& path : out) path.response_file = true;
    if (name == "test" || name == "[")
        for (auto& path : out) path.unknown_asks = false;
    return out;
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
