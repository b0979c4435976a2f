// git: the read-only subcommands, their options that write or run, and the paths they read.
#include <fmt/format.h>

#include "bash_security/rule_support.hpp"

namespace orvik::bash_security::rules {

namespace {

// Options of log, show and diff whose value git takes from the next word
// when it is not attached: found by trying each option of the manual on
// this machine's git in front of --output=<file>.
#define ORVIK_GIT_HISTORY_VALUES                                                                                    \
    {"after", Required}, {"anchored", Required}, {"author", Required}, {"before", Required},                        \
        {"color-moved-ws", Required}, {"committer", Required}, {"date", Required}, {"diff-algorithm", Required},    \
        {"diff-filter", Required}, {"diff-merges", Required}, {"dst-prefix", Required}, {"encoding", Required},     \
        {"exclude", Required}, {"exclude-hidden", Required}, {"find-object", Required}, {"glob", Required},         \
        {"grep", Required}, {"grep-reflog", Required}, {"ignore-matching-lines", Required},                         \
        {"inter-hunk-context", Required}, {"line-prefix", Required}, {"max-count", Required}, {"output", Required}, \
        {"output-indicator-context", Required}, {"output-indicator-new", Required},                                 \
        {"output-indicator-old", Required}, {"rotate-to", Required}, {"since", Required},                           \
        {"since-as-filter", Required}, {"skip", Required}, {"skip-to", Required}, {"src-prefix", Required},         \
        {"until", Required}, {"word-diff-regex", Required}, {"ws-error-highlight", Required},                       \
        {"stat-width", Required}, {"stat-name-width", Required}, {"stat-count", Required},                          \
        {"stat-graph-width", Required}, {                                                                           \
        "default", Required                                                                                         \
    }
// The options of the manual whose value, if any, must be attached with "=".
#define ORVIK_GIT_HISTORY_FLAGS                                                                                        \
    {"abbrev", Optional}, {"abbrev-commit"}, {"all"}, {"all-match"}, {"alternate-refs"}, {"ancestry-path", Optional},  \
        {"author-date-order"}, {"base"}, {"basic-regexp"}, {"binary"}, {"bisect"}, {"boundary"},                       \
        {"branches", Optional}, {"break-rewrites", Optional}, {"cc"}, {"check"}, {"cherry"}, {"cherry-mark"},          \
        {"cherry-pick"}, {"children"}, {"clear-decorations"}, {"color", Optional}, {"color-moved", Optional},          \
        {"color-words", Optional}, {"combined-all-paths"}, {"compact-summary"}, {"cumulative"}, {"date-order"},        \
        {"decorate", Optional}, {"dense"}, {"dirstat", Optional}, {"dirstat-by-file", Optional}, {"do-walk"},          \
        {"exclude-first-parent-only"}, {"exit-code"}, {"expand-tabs", Optional}, {"ext-diff"}, {"extended-regexp"},    \
        {"find-copies", Optional}, {"find-copies-harder"}, {"find-renames", Optional}, {"first-parent"},               \
        {"fixed-strings"}, {"follow"}, {"format", Optional}, {"full-diff"}, {"full-history"}, {"full-index"},          \
        {"function-context"}, {"graph"}, {"histogram"}, {"ignore-all-space"}, {"ignore-blank-lines"},                  \
        {"ignore-cr-at-eol"}, {"ignore-missing"}, {"ignore-space-at-eol"}, {"ignore-space-change"},                    \
        {"ignore-submodules", Optional}, {"indent-heuristic"}, {"invert-grep"}, {"irreversible-delete"},               \
        {"ita-invisible-in-index"}, {"left-only"}, {"left-right"}, {"log-size"}, {"max-parents", Optional}, {"merge"}, \
        {"merge-base"}, {"merges"}, {"min-parents", Optional}, {"minimal"}, {"name-only"}, {"name-status"},            \
        {"no-abbrev"}, {"no-abbrev-commit"}, {"no-color"}, {"no-color-moved"}, {"no-color-moved-ws"}, {"no-decorate"}, \
        {"no-diff-merges"}, {"no-expand-tabs"}, {"no-ext-diff"}, {"no-indent-heuristic"}, {"no-index"},                \
        {"no-max-parents"}, {"no-merges"}, {"no-min-parents"}, {"no-notes"}, {"no-patch"}, {"no-prefix"},              \
        {"no-relative"}, {"no-renames"}, {"no-textconv"}, {"no-walk", Optional}, {"not"}, {"notes", Optional},         \
        {"numstat"}, {"oneline"}, {"ours"}, {"parents"}, {"patch"}, {"patch-with-raw"}, {"patch-with-stat"},           \
        {"patience"}, {"perl-regexp"}, {"pickaxe-all"}, {"pickaxe-regex"}, {"pretty", Optional}, {"quiet"}, {"raw"},   \
        {"reflog"}, {"regexp-ignore-case"}, {"relative", Optional}, {"relative-date"}, {"remotes", Optional},          \
        {"remove-empty"}, {"reverse"}, {"right-only"}, {"shortstat"}, {"show-linear-break", Optional},                 \
        {"show-notes", Optional}, {"show-pulls"}, {"show-signature"}, {"simplify-by-decoration"}, {"simplify-merges"}, \
        {"single-worktree"}, {"source"}, {"sparse"}, {"standard-notes"}, {"stat", Optional}, {"stdin"},                \
        {"submodule", Optional}, {"summary"}, {"tags", Optional}, {"text"}, {"textconv"}, {"theirs"}, {"topo-order"},  \
        {"unified", Optional}, {"walk-reflogs"}, {"word-diff", Optional}, {"cached"}, {"staged"}, {"no-mailmap"},      \
        {"mailmap"}, {"use-mailmap"}, {"no-use-mailmap"}, {"rename-empty"}, {"no-rename-empty"},                       \
        {"no-standard-notes"}, {"no-show-signature"}, {"patch-with-raw"}, {"z"}, {                                     \
        "no-stat"                                                                                                      \
    }

// Shared by log and show. The two `decorate-refs` options are added here and not to the diff
// table, where they stay unknown. A name in these tables tells the scanner how the option reads
// its value; it does not mean the option is allowed, and `output` for one is refused by
// git_history_refusal.
constexpr LongOption kGitLogLong[] = {ORVIK_GIT_HISTORY_VALUES,
                                      ORVIK_GIT_HISTORY_FLAGS,
                                      {"decorate-refs", Required},
                                      {"decorate-refs-exclude", Required}};
constexpr LongOption kGitDiffLong[] = {ORVIK_GIT_HISTORY_VALUES, ORVIK_GIT_HISTORY_FLAGS};
#undef ORVIK_GIT_HISTORY_VALUES
#undef ORVIK_GIT_HISTORY_FLAGS
// log, show and diff match long names exactly: "--out=x" is an error, not --output.
constexpr OptionGrammar kGitLog{"GILOSln", "BCMUX", kGitLogLong, {}, false, true, true};
// The first string lacks the `L` of kGitLog: `git log -L` takes a line range, an option git diff
// does not have.
constexpr OptionGrammar kGitDiff{"GIOSln", "BCMUX", kGitDiffLong, {}, false, true, true};

// `open-files-in-pager` is Optional, so its pager has to be attached with `=` and the next word
// stays an operand. It is listed so that the scan recognises it; git_grep_refusal then turns it
// down.
constexpr LongOption kGitGrepLong[] = {
    {"after-context", Required},
    {"before-context", Required},
    {"context", Required},
    {"max-count", Required},
    {"max-depth", Required},
    {"threads", Required},
    {"color", Optional},
    {"open-files-in-pager", Optional},
    {"all-match"},
    {"and"},
    {"basic-regexp"},
    {"break"},
    {"cached"},
    {"column"},
    {"count"},
    {"exclude-standard"},
    {"extended-regexp"},
    {"files-with-matches"},
    {"files-without-match"},
    {"fixed-strings"},
    {"full-name"},
    {"function-context"},
    {"heading"},
    {"ignore-case"},
    {"invert-match"},
    {"line-number"},
    {"name-only"},
    {"no-color"},
    {"no-exclude-standard"},
    {"no-index"},
    {"no-recursive"},
    {"no-textconv"},
    {"not"},
    {"null"},
    {"only-matching"},
    {"or"},
    {"perl-regexp"},
    {"quiet"},
    {"recurse-submodules"},
    {"recursive"},
    {"show-function"},
    {"text"},
    {"textconv"},
    {"untracked"},
    {"word-regexp"},
    {"no-untracked"},
};
// git grep's option parser takes unique abbreviations and "-3" for a context of three lines.
constexpr OptionGrammar kGitGrep{"ABCefm", "O", kGitGrepLong, "EFGHILPWacehilnopqrvwz", true, true, true};

// Options marked Optional take a value just when it is attached: in `git status --porcelain v2`
// the `v2` is a path, not the format version.
constexpr LongOption kGitStatusLong[] = {
    {"porcelain", Optional},
    {"untracked-files", Optional},
    {"ignored", Optional},
    {"ignore-submodules", Optional},
    {"column", Optional},
    {"find-renames", Optional},
    {"short"},
    {"branch"},
    {"show-stash"},
    {"long"},
    {"verbose"},
    {"null"},
    {"no-column"},
    {"ahead-behind"},
    {"no-ahead-behind"},
    {"renames"},
    {"no-renames"},
};
constexpr OptionGrammar kGitStatus{"", "uM", kGitStatusLong};

constexpr LongOption kGitLsFilesLong[] = {
    {"exclude", Required},
    {"exclude-from", Required},
    {"exclude-per-directory", Required},
    {"with-tree", Required},
    {"format", Required},
    {"abbrev", Optional},
    {"cached"},
    {"deleted"},
    {"modified"},
    {"others"},
    {"ignored"},
    {"stage"},
    {"killed"},
    {"directory"},
    {"no-empty-directory"},
    {"unmerged"},
    {"resolve-undo"},
    {"exclude-standard"},
    {"error-unmatch"},
    {"full-name"},
    {"recurse-submodules"},
    {"debug"},
    {"eol"},
    {"deduplicate"},
    {"sparse"},
    {"empty-directory"},
};
constexpr OptionGrammar kGitLsFiles{"xX", "", kGitLsFilesLong};

// `dirty` and `broken` are Optional because git reads their mark from the same word alone. They
// are the two names git_describes_work_tree looks for.
constexpr LongOption kGitDescribeLong[] = {
    {"candidates", Required},
    {"match", Required},
    {"exclude", Required},
    {"abbrev", Optional},
    {"dirty", Optional},
    {"broken", Optional},
    {"all"},
    {"tags"},
    {"contains"},
    {"debug"},
    {"long"},
    {"exact-match"},
    {"always"},
    {"first-parent"},
};
constexpr OptionGrammar kGitDescribe{"", "", kGitDescribeLong};

// rev-parse reads its options one by one and exactly.
constexpr LongOption kGitRevParseLong[] = {
    {"default", Required},      {"prefix", Required},      {"resolve-git-dir", Required},
    {"git-path", Required},     {"short", Optional},       {"abbrev-ref", Optional},
    {"branches", Optional},     {"tags", Optional},        {"remotes", Optional},
    {"glob", Optional},         {"exclude", Optional},     {"exclude-hidden", Optional},
    {"disambiguate", Optional}, {"path-format", Optional}, {"show-object-format", Optional},
    {"since", Optional},        {"after", Optional},       {"until", Optional},
    {"before", Optional},
};
constexpr OptionGrammar kGitRevParse{"", "", kGitRevParseLong, {}, false};

// Whether a format holds a %G placeholder; "%%" is a literal percent sign.
bool has_signature_placeholder(std::string_view format) {
    // Reads pairs from left to right, and the bound leaves out a lone `%` at the end. In `%%G` the
    // first pair is the literal percent sign, the skip moves on to `G`, and the answer is false.
    // In `%%%G` the third `%` starts a new pair with `G`, and the answer is true.
    for (std::size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (format[i + 1] == 'G') return true;
        if (format[i + 1] == '%') ++i;
    }
    return false;
}

bool git_history_refusal(const ScannedOption& o) {
    if (o.short_name != 0) return false;
    // `--output` writes a file, `--ext-diff` and `--textconv` run programs named in the
    // configuration, and `--show-signature` starts the signature checker.
    const bool textual = could_be_any(o, {"output", "ext-diff", "show-signature", "textconv"});
    // The %G placeholders verify signatures, as --show-signature does.
    const bool signature = could_be_any(o, {"format", "pretty"}) && has_signature_placeholder(o.written);
    return textual || signature;
}

// `-O` and its long form open the matching files in a pager, which is a program the command can
// name; `--textconv` runs a configured filter on the content.
bool git_grep_refusal(const ScannedOption& o) {
    return is_short(o, "O") || could_be_any(o, {"open-files-in-pager", "textconv"});
}

// This is the allowlist itself: git_reason goes on to the options just when a grammar is returned
// here. Adding a name therefore permits the subcommand, and any of its options that write or run
// have to be refused in git_reason in the same step.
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

}  // namespace

std::optional<std::string> git_reason(std::string_view, Arguments arguments) {
    const std::string_view sub = arguments.empty() ? std::string_view() : std::string_view(arguments[0].value);
    // An opaque first word gets no grammar, because its text cannot be relied on to name the
    // subcommand.
    const OptionGrammar* grammar = arguments.empty() || arguments[0].opaque ? nullptr : git_grammar(sub);
    // A global option before the subcommand is refused here as well: for `git -C x log` the word
    // looked up is `-C`.
    if (!grammar) return fmt::format("git subcommand `{}` is not in the read-only allowlist", sub);
    const bool history = sub == "log" || sub == "show" || sub == "diff";
    const bool grep = sub == "grep";
    // The subcommand is cut off first, so positions count from the word after it. For `git log
    // --foo --grep --output=x` the first reading gives `--output=x` to `--grep` as its value and
    // finds nothing. As `--foo` is unknown, the words are read again from index 2, as if `--foo`
    // had taken `--grep`; now `--output=x` is an option and the command is refused, with `--foo`
    // named as the cause.
    return check_every_reading("git", arguments.subspan(1), *grammar, [&](const ScannedArguments& scanned, bool) {
        // For status, ls-files, describe and rev-parse neither refusal applies, so their options
        // can fail just through an unknown one followed by `--` or by an opaque word. The bool is
        // not needed, since a partial reading is judged like the whole.
        return first_refused(scanned, "git", [&](const ScannedOption& o) {
            return (history && git_history_refusal(o)) || (grep && git_grep_refusal(o));
        });
    });
}

bool git_enters_submodules(Arguments arguments) {
    if (arguments.empty()) return false;
    const std::string_view sub = arguments[0].value;
    const OptionGrammar* grammar = git_grammar(sub);
    if (!grammar) return false;
    // The two sets do not overlap, and for describe and rev-parse both are false, so the answer
    // for them is false whatever their options.
    const bool ignore_option = sub == "status" || sub == "diff" || sub == "log" || sub == "show";
    const bool recurse_option = sub == "grep" || sub == "ls-files";
    const auto scanned = scan_options(arguments.subspan(1), *grammar);
    // For `git status`, `--ignore-submodules=none` and `=untracked` give true, while `=dirty`,
    // `=all` and the bare option give false. One match is enough: a later
    // `--ignore-submodules=all` does not take it back.
    return first_option(scanned, [&](const ScannedOption& o) {
               if (recurse_option) return could_be_any(o, {"recurse-submodules"});
               if (!ignore_option || !could_be_any(o, {"ignore-submodules"})) return false;
               // Without a value it means all.
               return o.has_attached && o.attached != "all" && o.attached != "dirty";
           }) != nullptr;
}

bool git_shows_submodule_changes(Arguments arguments) {
    if (arguments.empty()) return false;
    const OptionGrammar* grammar = git_grammar(arguments[0].value);
    if (!grammar) return false;
    const auto scanned = scan_options(arguments.subspan(1), *grammar);
    return first_option(scanned, [&](const ScannedOption& o) {
               // `dirty` counts here, unlike in git_enters_submodules: it hides changes in the
               // submodule's work tree but still shows that its commit has moved.
               if (could_be_any(o, {"ignore-submodules"})) return o.has_attached && o.attached != "all";
               // `diff` is the format that shows the changed content; `--submodule=log` lists
               // commits and gives false, as does the bare option.
               return could_be_any(o, {"submodule"}) && o.has_attached && o.attached == "diff";
           }) != nullptr;
}

bool git_describes_work_tree(Arguments arguments) {
    if (arguments.empty() || arguments[0].value != "describe") return false;
    // The dereference relies on git_grammar having a row for describe; without that row this would
    // be a null pointer.
    const auto scanned = scan_options(arguments.subspan(1), *git_grammar("describe"));
    return first_option(scanned, [](const ScannedOption& o) { return could_be_any(o, {"dirty", "broken"}); }) != nullptr;
}

std::vector<PathOperand> git_paths(std::string_view, Arguments arguments) {
    const OptionGrammar* grammar = arguments.empty() ? nullptr : git_grammar(arguments[0].value);
    if (!grammar) return {};
    // scanned_paths uses option positions to index the span it is given, so the scan and that call
    // have to share `rest`; passing `arguments` there would be off by one.
    const auto rest = arguments.subspan(1);
    const auto scanned = scan_options(rest, *grammar);
    const bool grep = arguments[0].value == "grep";
    // With `--no-index` git reads folders straight from the disk instead of going through its
    // index, so the operands count as trees.
    const bool no_index = first_option(scanned, [](const ScannedOption& o) { return could_be_any(o, {"no-index"}); });
    // git grep's first operand is the pattern unless -e or -f gives it.
    const std::size_t skip = grep ? pattern_operands(scanned, "ef", {}) : 0;
    // In `git grep foo src` the skip drops `foo` and `src` is a path; with `-e foo src` there is
    // no operand to drop. Option values are all taken for paths, even that of `--author`, so the
    // list can hold more than git reads. The results point into `arguments`, so the caller has to
    // keep those alive.
    return scanned_paths(scanned, rest, skip, no_index, any_option_value);
}

}  // namespace orvik::bash_security::rules
