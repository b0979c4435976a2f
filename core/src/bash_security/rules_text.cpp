// The text programs: sort, uniq, wc, grep, rg, date, ls, less, file, test, [, printf and strings.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bash_security/rule_support.hpp"
#include "util/ascii.hpp"

namespace orvik::bash_security::rules {

namespace {

// Value kinds decide which words are files to sort. `--key 2 data` leaves only `data` as an
// operand, and `--check data` leaves `data` as one too, because an optional value must be attached
// with `=`.
constexpr LongOption kSortLong[] = {
    {"ignore-leading-blanks"},
    {"dictionary-order"},
    {"ignore-case"},
    {"general-numeric-sort"},
    {"ignore-nonprinting"},
    {"month-sort"},
    {"human-numeric-sort"},
    {"numeric-sort"},
    {"random-sort"},
    {"random-source", Required},
    {"reverse"},
    {"sort", Required},
    {"version-sort"},
    {"batch-size", Required},
    {"check", Optional},
    {"compress-program", Required},
    {"debug"},
    {"files0-from", Required},
    {"key", Required},
    {"merge"},
    {"output", Required},
    {"stable"},
    {"buffer-size", Required},
    {"field-separator", Required},
    {"temporary-directory", Required},
    {"parallel", Required},
    {"unique"},
    {"zero-terminated"},
    {"help"},
    {"version"},
};
// These letters take a value from the rest of their word or from the next word, so the `2` in
// `sort -k 2 data` is not mistaken for a file.
constexpr OptionGrammar kSort{"koStT", "", kSortLong};

constexpr LongOption kUniqLong[] = {
    {"count"},
    {"repeated"},
    {"all-repeated", Optional},
    {"skip-fields", Required},
    {"group", Optional},
    {"ignore-case"},
    {"skip-chars", Required},
    {"unique"},
    {"zero-terminated"},
    {"check-chars", Required},
    {"help"},
    {"version"},
};
// uniq_reason counts operands, so the letters with values matter: in `uniq -f 1 in out` the `1`
// belongs to -f and exactly two operands remain.
constexpr OptionGrammar kUniq{"fsw", "", kUniqLong};

constexpr LongOption kWcLong[] = {
    {"bytes"},           {"chars"}, {"lines"},   {"files0-from", Required}, {"max-line-length"}, {"words"},
    {"total", Required}, {"help"},  {"version"},
};
// No short option of wc takes a value, so in `wc -l notes` the word after the letter is a file.
constexpr OptionGrammar kWc{"", "", kWcLong};

// The test on short_name limits this to options written by their long name; an option given as a
// letter carries that letter there.
bool is_files0_from(const ScannedOption& o) { return o.short_name == 0 && could_be_any(o, {"files0-from"}); }
// The value of --files0-from names a file that itself lists more files, separated by NUL bytes.
// Marking it apart from plain data lets the names inside it be treated as paths as well.
// sort_paths and wc_paths share this.
FileHolds nul_names_if_files0(const ScannedOption& o) {
    return is_files0_from(o) ? FileHolds::NulNames : FileHolds::Data;
}

// The table spells out the `no-` forms and aliases one by one, because rg accepts only full names
// and a shortened one cannot stand in for them. An entry marked Required takes the next word when
// no `=` is present, so a wrong mark would shift which word counts as the pattern.
constexpr LongOption kRgLong[] = {
    {"after-context", Required},
    {"before-context", Required},
    {"color", Required},
    {"colors", Required},
    {"context", Required},
    {"context-separator", Required},
    {"dfa-size-limit", Required},
    {"encoding", Required},
    {"engine", Required},
    {"field-context-separator", Required},
    {"field-match-separator", Required},
    {"file", Required},
    {"glob", Required},
    {"iglob", Required},
    {"ignore-file", Required},
    {"max-columns", Required},
    {"max-count", Required},
    {"max-depth", Required},
    {"max-filesize", Required},
    {"path-separator", Required},
    {"pre", Required},
    {"pre-glob", Required},
    {"regex-size-limit", Required},
    {"regexp", Required},
    {"replace", Required},
    {"sort", Required},
    {"sortr", Required},
    {"threads", Required},
    {"type", Required},
    {"type-add", Required},
    {"type-clear", Required},
    {"type-not", Required},
    {"hostname-bin", Required},
    {"hyperlink-format", Required},
    {"auto-hybrid-regex"},
    {"binary"},
    {"block-buffered"},
    {"byte-offset"},
    {"case-sensitive"},
    {"column"},
    {"count"},
    {"count-matches"},
    {"crlf"},
    {"debug"},
    {"files"},
    {"files-with-matches"},
    {"files-without-match"},
    {"fixed-strings"},
    {"follow"},
    {"glob-case-insensitive"},
    {"heading"},
    {"help"},
    {"hidden"},
    {"ignore-case"},
    {"ignore-file-case-insensitive"},
    {"include-zero"},
    {"invert-match"},
    {"json"},
    {"line-buffered"},
    {"line-number"},
    {"line-regexp"},
    {"max-columns-preview"},
    {"mmap"},
    {"multiline"},
    {"multiline-dotall"},
    {"no-config"},
    {"no-context-separator"},
    {"no-filename"},
    {"no-heading"},
    {"no-ignore"},
    {"no-ignore-dot"},
    {"no-ignore-exclude"},
    {"no-ignore-files"},
    {"no-ignore-global"},
    {"no-ignore-messages"},
    {"no-ignore-parent"},
    {"no-ignore-vcs"},
    {"no-line-number"},
    {"no-messages"},
    {"no-mmap"},
    {"no-pcre2-unicode"},
    {"no-require-git"},
    {"no-unicode"},
    {"null"},
    {"null-data"},
    {"one-file-system"},
    {"only-matching"},
    {"passthru"},
    {"pcre2"},
    {"pcre2-version"},
    {"pretty"},
    {"quiet"},
    {"search-zip"},
    {"smart-case"},
    {"stats"},
    {"text"},
    {"trim"},
    {"type-list"},
    {"unicode"},
    {"unrestricted"},
    {"version"},
    {"vimgrep"},
    {"with-filename"},
    {"word-regexp"},
    {"no-binary"},
    {"no-block-buffered"},
    {"no-column"},
    {"no-crlf"},
    {"no-encoding"},
    {"no-fixed-strings"},
    {"no-follow"},
    {"no-glob-case-insensitive"},
    {"no-hidden"},
    {"no-ignore-file-case-insensitive"},
    {"no-include-zero"},
    {"no-invert-match"},
    {"no-line-buffered"},
    {"no-max-columns-preview"},
    {"no-multiline"},
    {"no-multiline-dotall"},
    {"no-pcre2"},
    {"no-pre"},
    {"no-search-zip"},
    {"no-sort-files"},
    {"no-text"},
    {"no-trim"},
    {"passthrough"},
    {"sort-files"},
    {"no-one-file-system"},
    {"no-auto-hybrid-regex"},
    {"no-unrestricted"},
};
// rg's parser knows no abbreviations.
constexpr OptionGrammar kRg{"ABCEMTdefgjmrt", "", kRgLong, "0ABCEFHILMNPSTUVabcdefghijlmnopqrstuvwxz", false};

constexpr LongOption kDateLong[] = {
    {"date", Required}, {"debug"},     {"file", Required},     {"iso-8601", Optional},
    {"resolution"},     {"rfc-email"}, {"rfc-3339", Required}, {"reference", Required},
    {"set", Required},  {"utc"},       {"universal"},          {"help"},
    {"version"},
};
// -I takes a value only when attached. `date -Iseconds` has no operand, while `date -I seconds`
// leaves `seconds` as an operand, which date_reason then refuses because it lacks a leading `+`.
constexpr OptionGrammar kDate{"dfrs", "I", kDateLong};

// Long names are matched without regard to case (--LOG-FILE is a second
// option beside --log-file, with the same value).
constexpr LongOption kLessLong[] = {
    {"buffers", Required},
    {"color", Required},
    {"max-back-scroll", Required},
    {"jump-target", Required},
    {"lesskey-file", Required},
    {"lesskey-src", Required},
    {"lesskey-content", Required},
    {"log-file", Required},
    {"pattern", Required},
    {"prompt", Required},
    {"tag", Required},
    {"tag-file", Required},
    {"tabs", Required},
    {"max-forw-scroll", Required},
    {"window", Required},
    {"quotes", Required},
    {"shift", Required},
    {"line-num-width", Required},
    {"rscroll", Required},
    {"status-col-width", Required},
    {"wheel-lines", Required},
    {"header", Required},
    {"help"},
    {"search-skip-screen"},
    {"auto-buffers"},
    {"clear-screen"},
    {"dumb"},
    {"quit-at-eof"},
    {"force"},
    {"quit-if-one-screen"},
    {"hilite-search"},
    {"ignore-case"},
    {"status-column"},
    {"quit-on-intr"},
    {"no-lessopen"},
    {"long-prompt"},
    {"line-numbers"},
    {"quiet"},
    {"silent"},
    {"raw-control-chars"},
    {"squeeze-blank-lines"},
    {"chop-long-lines"},
    {"underline-special"},
    {"version"},
    {"hilite-unread"},
    {"no-init"},
    {"tilde"},
    {"file-size"},
    {"follow-name"},
    {"incsearch"},
    {"mouse"},
    {"no-keypad"},
    {"no-histdups"},
    {"save-marks"},
    {"use-backslash"},
    {"use-color"},
    {"exit-follow-on-close"},
    {"no-number-headers"},
    {"no-search-headers"},
    {"no-vbell"},
    {"redraw-on-quit"},
    {"search-options"},
};
// Letters whose value is the rest of the word, or the next word; a value
// ends at a dollar sign, after which letters are options again.
constexpr std::string_view kLessValueLetters = "bDhjkoOpPtTxyz\"#";
// scan_less applies this grammar only to words that start with `--`. Words made of letters go
// through scan_less_letters, which reads the same kLessValueLetters, so a letter added there
// changes both.
constexpr OptionGrammar kLess{kLessValueLetters, "", kLessLong, {}, true, true, true, true};

// Splits one word of letters into options. index is the position of the word the letters came
// from, while i is the loop counter of scan_less, passed by reference: it moves forward when a
// value is taken from the next word, so that word is not scanned again as an operand.
void scan_less_letters(std::string_view letters, const Argument& arg, std::size_t index,
                       std::span<const Argument> arguments, std::size_t& i, ScannedArguments& out) {
    for (std::size_t k = 0; k < letters.size(); ++k) {
        ScannedOption option{.written = std::string(arg.value), .short_name = letters[k], .index = index};
        // A letter without a value is a plain flag, and the next letter in the word is another
        // option: `-NS` gives N and then S.
        if (kLessValueLetters.find(letters[k]) == std::string_view::npos) {
            out.options.push_back(std::move(option));
            continue;
        }
        std::string_view value = letters.substr(k + 1);
        const Argument* taken = nullptr;
        // The next word is used only when nothing follows the letter, a next word exists and it is
        // not opaque. Otherwise the value counts as attached, even if it is empty, as with a lone
        // `-p` at the end of the line.
        if (value.empty() && i + 1 < arguments.size() && !arguments[i + 1].opaque) {
            taken = &arguments[++i];
            value = taken->value;
            option.argument = taken;
        } else {
            option.has_attached = true;
        }
        const auto dollar = value.find('$');
        // attached holds the value cut at the dollar sign even when it came from the next word,
        // whereas option.argument still points at that whole word. Without a dollar sign the full
        // value is kept.
        option.attached = std::string(value.substr(0, dollar));
        out.options.push_back(std::move(option));
        // The text after the dollar sign is read as letters again: `-Pfoo$N` gives P with `foo`,
        // then the flag N. If the value came from the next word, the remaining letters belong to
        // that word, so its position is passed on. Each call gets a shorter text, which ends the
        // recursion.
        if (dollar != std::string_view::npos)
            scan_less_letters(value.substr(dollar + 1), taken ? *taken : arg, taken ? i : index, arguments, i, out);
        // The value and any letters behind it have used up the word, so the loop must not read the
        // value's characters as options.
        return;
    }
}

// Produces the same ScannedArguments that scan_options gives for other programs, so less_reason
// and less_paths can use the common helpers. Operands and option values taken from separate words
// point into arguments, which must outlive the result.
ScannedArguments scan_less(std::span<const Argument> arguments) {
    ScannedArguments out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        const std::string_view text = arg.value;
        // A lone `-` or `+`, an empty word and an opaque word count as operands. The size test
        // also makes the later look at text[1] valid.
        if (arg.opaque || text.size() < 2 || (text.front() != '-' && text.front() != '+')) {
            out.operands.push_back(&arg);
        } else if (text == "--") {
            out.double_dash = i;
            // Everything after `--` is an operand, even if it starts with a dash. The inner loop
            // runs i to the end, so the outer loop stops as well.
            for (++i; i < arguments.size(); ++i) out.operands.push_back(&arguments[i]);
        } else if (text.front() == '+') {
            // A word with a leading `+` is a command less runs when it opens a file. The
            // stand-alone marker `+` in short_name is what less_reason looks for.
            out.options.push_back({.written = std::string(text), .short_name = '+', .index = i});
        } else if (text.starts_with("--")) {
            // Just this word and, if there is one, the next are scanned, since a long option can
            // use at most one further word as its value. For the last word the span has length
            // one.
            auto scanned = scan_options(arguments.subspan(i, std::min<std::size_t>(2, arguments.size() - i)), kLess);
            auto& option = scanned.options.front();
            // The names less_reason compares with are lower case, and its prefix test on `lesskey`
            // is exact, so `--LESSKEY-SRC` has to be folded first.
            option.long_written = util::ascii_lower(option.long_written);
            // The scan of the short span counts from its own start, so the position has to be put
            // back in terms of the full list. Code that indexes arguments by option.index relies
            // on this.
            option.index = i;
            // The value word has been consumed; without this step it would come round again as a
            // file operand or an option.
            if (option.argument) ++i;
            out.options.push_back(std::move(option));
        } else if (text[1] == '+') {
            // "-+x" puts option x back to its default.
            out.options.push_back({.written = std::string(text), .index = i});
        } else {
            // i is handed over twice: by value as the position of this word, and by reference so
            // that a value taken from the next word moves the loop on.
            scan_less_letters(text.substr(1), arg, i, arguments, i, out);
        }
    }
    return out;
}

constexpr LongOption kFileLong[] = {
    {"apple"},
    {"brief"},
    {"checking-printout"},
    {"compile"},
    {"dereference"},
    {"exclude", Required},
    {"exclude-quiet", Required},
    {"extension"},
    {"files-from", Required},
    {"help"},
    {"keep-going"},
    {"list"},
    {"mime"},
    {"mime-type"},
    {"mime-encoding"},
    {"no-buffer"},
    {"no-dereference"},
    {"no-pad"},
    {"no-sandbox"},
    {"parameter", Required},
    {"preserve-date"},
    {"print0"},
    {"raw"},
    {"separator", Required},
    {"special-files"},
    {"uncompress"},
    {"uncompress-noreport"},
    {"version"},
    {"magic-file", Required},
};
// Besides -f and -m, which name files, -e, -F and -P are listed because they too use up a word: in
// `file -F : notes` only `notes` is an operand.
constexpr OptionGrammar kFile{"eFfmP", "", kFileLong};

// True for a name such as `a[0]` and for one that is not known, false for a plain `x`. A null
// pointer counts as unknown, but both callers test for a missing name first and do not treat it as
// a reason.
bool subscript_or_unknown(const Argument* name) {
    return !name || name->opaque || name->value.find('[') != std::string::npos;
}

// The names listed here are those that can take a value; flags such as --recursive have no entry,
// though grep_paths asks about them. A new grep option that uses up a word belongs in this table,
// or its value would be counted as the pattern or a file.
constexpr LongOption kGrepLong[] = {
    {"regexp", Required},        {"file", Required},         {"max-count", Required},
    {"label", Required},         {"binary-files", Required}, {"directories", Required},
    {"devices", Required},       {"include", Required},      {"exclude", Required},
    {"exclude-from", Required},  {"exclude-dir", Required},  {"before-context", Required},
    {"after-context", Required}, {"context", Required},      {"group-separator", Required},
    {"color", Optional},         {"colour", Optional},
};
constexpr OptionGrammar kGrep{"efmdDABC", "", kGrepLong};

constexpr LongOption kLsLong[] = {
    {"block-size", Required}, {"format", Required},        {"hide", Required},  {"indicator-style", Required},
    {"ignore", Required},     {"quoting-style", Required}, {"sort", Required},  {"time", Required},
    {"time-style", Required}, {"tabsize", Required},       {"width", Required}, {"color", Optional},
    {"classify", Optional},   {"hyperlink", Optional},     {"recursive"},
};
// ls takes no script or pattern, so the value letters matter only to keep a word like the `80` in
// `ls -w 80 src` out of the operands.
constexpr OptionGrammar kLs{"ITw", "", kLsLong};
}  // namespace

std::optional<std::string> sort_reason(std::string_view, Arguments arguments) {
    // -o writes the result to a file, -T chooses where temporary files are written, and
    // --compress-program names a program that sort runs.
    return writer_option_reason("sort", arguments, kSort, "oT", {"output", "compress-program", "temporary-directory"});
}

std::vector<PathOperand> sort_paths(std::string_view, Arguments arguments) {
    // The zero means no operand is skipped, as sort has no pattern before its files.
    return scanned_paths(scan_options(arguments, kSort), arguments, 0, false, any_option_value, nul_names_if_files0);
}

std::optional<std::string> uniq_reason(std::string_view, Arguments arguments) {
    return check_every_reading(
        "uniq", arguments, kUniq, [](const ScannedArguments& scanned, bool whole) -> std::optional<std::string> {
            // uniq reads its first operand and writes to its second, so `uniq in out` is refused
            // with `out` in the message. The count is used only when whole is true.
            if (whole && scanned.operands.size() >= 2)
                return fmt::format("uniq with a second operand writes to `{}`", scanned.operands[1]->value);
            return std::nullopt;
        });
}

std::vector<PathOperand> uniq_paths(std::string_view, Arguments arguments) {
    return scanned_paths(scan_options(arguments, kUniq), arguments, 0, false, any_option_value);
}

std::vector<PathOperand> wc_paths(std::string_view, Arguments arguments) {
    // Unlike sort_paths, only the value of --files0-from is taken as a path, so the word given to
    // --total is not reported as a file.
    return scanned_paths(scan_options(arguments, kWc), arguments, 0, false, is_files0_from, nul_names_if_files0);
}

std::vector<PathOperand> grep_paths(std::string_view, Arguments arguments) {
    const auto scanned = scan_options(arguments, kGrep);
    // Recursion can be asked for by -r, -R, their long names, or the directories option with the
    // value `recurse`. That value may be attached, as in `-drecurse`, or be the next word, as in
    // `-d recurse`, so both places are compared.
    const bool tree = first_option(scanned, [](const ScannedOption& o) {
                          return is_short(o, "rR") || could_be_any(o, {"recursive", "dereference-recursive"}) ||
                                 ((is_short(o, "d") || could_be_any(o, {"directories"})) &&
                                  (o.attached == "recurse" || (o.argument && o.argument->value == "recurse")));
                      }) != nullptr;
    // Both -r and -R walk the tree, but only -R follows every symbolic link met on the way, so
    // this test is narrower than the one for tree.
    const bool follows = first_option(scanned, [](const ScannedOption& o) {
                             return is_short(o, "R") || could_be_any(o, {"dereference-recursive"});
                         }) != nullptr;
    // Without -e or -f the first operand is the pattern: `grep foo src` yields `src`. With `grep
    // -e foo src` the pattern came from the option, and each operand is a file.
    return following_links(scanned_paths(scanned, arguments, pattern_operands(scanned, "ef", {"regexp", "file"}),
                                          tree,
                                          [](const ScannedOption& o) {
                                              // Pattern files and --exclude-from files are opened
                                              // by grep too, so they are reported next to the
                                              // searched files.
                                              return is_short(o, "f") || could_be_any(o, {"file", "exclude-from"});
                                          }),
                           follows);
}

std::optional<std::string> rg_reason(std::string_view, Arguments arguments) {
    // --pre and --hostname-bin name programs that rg starts, and -z makes it start decompressors.
    return writer_option_reason("rg", arguments, kRg, "z", {"pre", "hostname-bin", "search-zip"});
}

std::vector<PathOperand> rg_paths(std::string_view, Arguments arguments) {
    const auto scanned = scan_options(arguments, kRg);
    // `rg --files src` lists files and has no pattern, so `src` must be kept as a path. In `rg foo
    // src` the first operand is the pattern and is skipped, unless -e or -f supplied one.
    const std::size_t skip = first_option(scanned,
                                          [](const ScannedOption& o) {
                                              return could_be_any(o, {"files", "type-list"});
                                          })
                                 ? 0
                                 : pattern_operands(scanned, "ef", {"regexp", "file"});
    const bool follows = first_option(scanned, [](const ScannedOption& o) {
                             return is_short(o, "L") || could_be_any(o, {"follow"});
                         }) != nullptr;
    // The tree argument is fixed at true because rg descends into directories without being asked,
    // where grep_paths has to look for an option.
    return following_links(scanned_paths(scanned, arguments, skip, true,
                                         [](const ScannedOption& o) {
                                             return is_short(o, "f") || could_be_any(o, {"file", "ignore-file"});
                                         }),
                           follows);
}

std::optional<std::string> date_reason(std::string_view, Arguments arguments) {
    return check_every_reading(
        "date", arguments, kDate, [](const ScannedArguments& scanned, bool whole) -> std::optional<std::string> {
            // A set option is refused in every reading, whether or not whole is true.
            if (const auto* option = first_option(
                    scanned, [](const ScannedOption& o) { return is_short(o, "s") || could_be_any(o, {"set"}); }))
                return fmt::format("date option `{}` sets the system clock", option->written);
            if (!whole) return std::nullopt;
            // An operand with a leading `+` is an output format, as in `date +%Y`. One without it,
            // such as `01021530`, is a new time for the clock. An opaque operand could be either,
            // so it is refused too.
            for (const auto* operand : scanned.operands)
                if (operand->opaque || !operand->value.starts_with('+'))
                    return fmt::format("date operand `{}` sets the system clock", operand->value);
            return std::nullopt;
        });
}

std::vector<PathOperand> date_paths(std::string_view, Arguments arguments) {
    // The largest possible skip count drops every operand, because an operand of date is a format
    // or a time and not a file. Paths come only from -f, which reads dates from a file, and -r,
    // which looks at a file's timestamp.
    return scanned_paths(scan_options(arguments, kDate), arguments, std::numeric_limits<std::size_t>::max(), false,
                         [](const ScannedOption& o) {
                             return is_short(o, "fr") || could_be_any(o, {"file", "reference"});
                         });
}

std::vector<PathOperand> ls_paths(std::string_view, Arguments arguments) {
    const auto scanned = scan_options(arguments, kLs);
    const bool tree = first_option(scanned, [](const ScannedOption& o) {
                          return is_short(o, "R") || could_be_any(o, {"recursive"});
                      }) != nullptr;
    const bool follows = first_option(scanned, [](const ScannedOption& o) {
                             return is_short(o, "L") || could_be_any(o, {"dereference"});
                         }) != nullptr;
    // Following links is reported only along with recursion: `ls -L src` passes false and `ls -LR
    // src` passes true. The predicate returns false because the listed option values are sizes,
    // styles and patterns, not files to read.
    return following_links(scanned_paths(scanned, arguments, 0, tree, [](const ScannedOption&) { return false; }),
                           follows && tree);
}

std::optional<std::string> less_reason(std::string_view, Arguments arguments) {
    // scan_less takes the place that an option grammar has in the other calls. The callback
    // ignores its second parameter, so these options are refused in every reading.
    return check_every_reading(
        "less", arguments, scan_less, [](const ScannedArguments& scanned, bool) -> std::optional<std::string> {
            // A tag opens the file a tags file names for it.
            if (const auto* tag = first_option(
                    scanned, [](const ScannedOption& o) { return is_short(o, "t") || could_be_any(o, {"tag"}); }))
                return fmt::format("less option `{}` opens the file a tags file names", tag->written);
            return first_refused(scanned, "less", [](const ScannedOption& o) {
                // A `+` word runs less commands, -o and -O write a log file, and -k loads key
                // bindings from a file.
                if (o.short_name == '+' || is_short(o, "oOk")) return true;
                // Other letters are let through here, and so is a `-+x` word, which scan_less
                // records with neither a letter nor a long name.
                if (o.short_name != 0 || o.long_written.empty()) return false;
                return could_be_any(o, {"log-file", "lesskey-file", "lesskey-src", "lesskey-content"}) ||
                       o.long_written.starts_with("lesskey");
            });
        });
}

std::vector<PathOperand> less_paths(std::string_view, Arguments arguments) {
    // The files are found with scan_less, so a value that less takes from the next word is not
    // listed as an operand, and letters after a dollar sign are seen as options.
    return scanned_paths(scan_less(arguments), arguments, 0, false, any_option_value);
}

std::optional<std::string> file_reason(std::string_view, Arguments arguments) {
    // -z runs decompressors, as rg -z does.
    return writer_option_reason("file", arguments, kFile, "CzZ", {"compile", "uncompress", "uncompress-noreport"});
}

std::vector<PathOperand> file_paths(std::string_view, Arguments arguments) {
    // -m takes a list of magic files, one after another ":".
    auto is_magic = [](const ScannedOption& o) { return is_short(o, "m") || could_be_any(o, {"magic-file"}); };
    const auto scanned = scan_options(arguments, kFile);
    // The magic file option is left out of this pass because its value may be a list; reported
    // whole, `a:b` would look like one path. The file given to -f holds further names, one on each
    // line, hence LineNames.
    auto out = scanned_paths(
        scanned, arguments, 0, false, [&](const ScannedOption& o) { return any_option_value(o) && !is_magic(o); },
        [](const ScannedOption& o) {
            return is_short(o, "f") || could_be_any(o, {"files-from"}) ? FileHolds::LineNames : FileHolds::Data;
        });
    for (const auto& option : scanned.options) {
        if (!is_magic(option) || (!option.argument && !option.has_attached)) continue;
        // A value attached to the option has no word of its own, so the path is tied to the word
        // that carries the option.
        const Argument* argument = option.argument ? option.argument : &arguments[option.index];
        const std::string_view list = option.argument ? std::string_view(option.argument->value) : option.attached;
        // For `a:b` the first round gives `a` and moves start to 2; the second finds no colon,
        // gives `b` and sets start to 4, past the size of 3. Since start may equal the size, an
        // empty list or a trailing colon yields an empty entry.
        for (std::size_t start = 0; start <= list.size();) {
            // find returns npos when no colon is left, and min turns that into the end of the
            // list, which keeps colon + 1 from wrapping round to zero.
            const auto colon = std::min(list.find(':', start), list.size());
            out.push_back({.argument = argument, .inner = std::string(list.substr(start, colon - start))});
            start = colon + 1;
        }
    }
    return out;
}

// test, [ and printf: -v NAME evaluates an array subscript, which can run commands.
std::optional<std::string> test_reason(std::string_view command, Arguments arguments) {
    // Every position is examined, because -v can stand deep in a compound expression, as in `-f a
    // -a -v b`.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i].opaque || arguments[i].value != "-v") continue;
        // A -v at the very end has no name after it, so name stays null and gives no reason.
        const Argument* name = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (name && subscript_or_unknown(name))
            return fmt::format("{} -v with an array subscript can run commands", command);
    }
    return std::nullopt;
}

// Whether test compares the words beside it as strings or numbers, opening nothing.
bool is_comparison(const Argument& argument) {
    static constexpr std::string_view kOperators[] = {"=",   "==",  "!=",  "<",   ">",   "-eq",
                                                      "-ne", "-lt", "-le", "-gt", "-ge"};
    // An operator whose text is not certain does not count as a comparison. The words beside it
    // then remain paths, which errs on the side of reporting too many.
    return !argument.opaque && !argument.unresolved &&
           std::find(std::begin(kOperators), std::end(kOperators), argument.value) != std::end(kOperators);
}

// An operand of test is most often a string, not a path: an expansion there asks nothing.
// A word that only a string or number operator takes (`-z ~`, `$HOME != /`) is no path;
// every other operand still is (`-f ~/.ssh/id_rsa`, `a -nt b`, a lone word).
std::vector<PathOperand> test_paths(std::string_view, Arguments arguments) {
    // Looks at both neighbours of word i. In `a = b` the word `a` has the operator after it and
    // `b` has it before, so both are dropped; in `-n x` the word `x` follows a string test.
    auto takes_string = [&](std::size_t i) {
        const bool after_string_test =
            i > 0 && !arguments[i - 1].opaque && (arguments[i - 1].value == "-z" || arguments[i - 1].value == "-n");
        return after_string_test || (i > 0 && is_comparison(arguments[i - 1])) ||
               (i + 1 < arguments.size() && is_comparison(arguments[i + 1]));
    };
    std::vector<PathOperand> out;
    for (auto& path : plain_paths(arguments, false)) {
        // path.argument points into arguments, so the subtraction gives the word's position, which
        // takes_string needs: in `test -f a` the word `a` is at 1.
        const auto index = static_cast<std::size_t>(path.argument - arguments.data());
        if (index < arguments.size() && takes_string(index)) continue;
        path.unknown_asks = false;
        out.push_back(std::move(path));
    }
    return out;
}

std::optional<std::string> printf_reason(std::string_view, Arguments arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument& arg = arguments[i];
        // Options of printf end at the first word that is not a -v, at `--` or at an opaque word.
        // What follows is the format and its values, where a `-v` is plain text.
        if (arg.opaque || arg.value == "--" || !arg.value.starts_with("-v")) break;
        const Argument* name = nullptr;
        // For the form `-vNAME` the name is copied into this local, so that it passes through the
        // same check as a separate word. name may point to it, and is therefore used only within
        // this round of the loop.
        Argument attached;
        if (arg.value.size() > 2) {
            attached.value = arg.value.substr(2);
            name = &attached;
        } else if (i + 1 < arguments.size()) {
            // Moving i past the name lets the loop go on to a second -v: in `printf -v x -v
            // 'a[0]'` the plain `x` passes and `a[0]` gives the reason.
            name = &arguments[++i];
        }
        if (name && subscript_or_unknown(name))
            return std::string("printf -v with an array subscript can run commands");
    }
    return std::nullopt;
}

std::vector<PathOperand> plain_file_paths(std::string_view, Arguments arguments) {
    return plain_paths(arguments, false);
}

std::vector<PathOperand> strings_paths(std::string_view, Arguments arguments) {
    auto out = plain_paths(arguments, false);
    // strings can take an operand like `@list` as a file holding more arguments, so each path is
    // marked to allow for that reading.
    for (auto& path : out) path.response_file = true;
    return out;
}

}  // namespace orvik::bash_security::rules
