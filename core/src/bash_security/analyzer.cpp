// analyze_bash_command and check_bash_syntax: text checks, tree checks, one simple command, its rules.
#include "bash_security/analyzer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "bash_security/argument_rules.hpp"
#include "bash_security/link_walk.hpp"
#include "bash_security/option_scan.hpp"
#include "bash_security/program_origin.hpp"
#include "bash_security/rule_support.hpp"
#include "bash_security/sed_script.hpp"
#include "bash_security/text_checks.hpp"
#include "platform/env.hpp"
#include "git/partial_clone.hpp"
#include "util/ascii.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"

namespace orvik::bash_security {

namespace {

// Searched in this order; the first kind found anywhere names the reason.
constexpr std::array<std::string_view, 17> kDisallowedNodeKinds = {
    "command_substitution", "process_substitution", "expansion",        "subshell",
    "compound_statement",   "for_statement",        "while_statement",  "until_statement",
    "if_statement",         "case_statement",       "function_definition", "test_command",
    "ansi_c_string",        "translated_string",    "herestring_redirect", "heredoc_redirect",
    "arithmetic_expansion",
};

bool brace_group_with_comma(std::string_view text) {
    int depth = 0;
    bool comma = false;
    for (char c : text) {
        if (c == '{') {
            ++depth;
        } else if (c == ',') {
            if (depth > 0) comma = true;
        } else if (c == '}') {
            if (depth > 0 && comma) return true;
            depth = std::max(depth - 1, 0);
            comma = false;
        }
    }
    return false;
}

// "[ expr ]" is the test builtin with a last word "]": read as "test expr".
std::optional<std::string> bracket_as_test(std::string_view trimmed) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (trimmed.size() < 3 || trimmed.front() != '[' || !blank(trimmed[1]) || trimmed.back() != ']' ||
        !blank(trimmed[trimmed.size() - 2]))
        return std::nullopt;
    return "test" + std::string(trimmed.substr(1, trimmed.size() - 2));
}

// The text without the blanks Bash itself skips around a command: space,
// tab and line feed. Anything else at either end (form feed, carriage
// return, a no-break space) is part of the first or last word when Bash
// runs the text, so it stays and is judged.
std::string_view trim_bash_blanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n";
    const auto begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

SyntaxCheckResult rejected(std::string reason) { return {SyntaxCheckResult::Rejected{std::move(reason)}}; }

// Where the grammar reads the text otherwise than Bash does. Seen: a lone
// "-" after ";" left out of the tree ("printf;-" runs "-"), a word after a
// line feed glued to the command before it ("ls", a line feed, then
// "\rm -rf x" runs rm), and "*x=y" taken for an assignment (Bash runs it as
// a command).
class FaithfulnessCheck {
public:
    explicit FaithfulnessCheck(std::string_view text) : text_(text) {}

    // True when every byte of [begin, end) is covered by a token or is blank
    // space, and every word and assignment reads as Bash would read it.
    bool holds(const SyntaxNode& root, std::size_t begin, std::size_t end) {
        next_ = begin;
        end_ = end;
        visit(root, nullptr);
        return ok_ && gap_is_blank(next_, end_, false);
    }

private:
    // `command`: the innermost command the node lies in.
    void visit(const SyntaxNode& node, const SyntaxNode* command) {
        if (!ok_) return;
        if (node.kind == "variable_assignment" && !assignment_name_ok(node)) ok_ = false;
        if (node.kind == "command" || node.kind == "declaration_command") {
            command = &node;
            if (has_touching_words(node)) ok_ = false;
        }
        // A double-quoted string is one piece: its content tokens leave out
        // the line feeds inside it.
        // An operator token covers its own text only: the grammar took "-o$"
        // for a "$" token, and the walk, which skips tokens, lost sort's -o.
        if (!node.named && node.children.empty() && node.text != node.kind) ok_ = false;
        if (node.children.empty() || node.kind == "string") {
            // An unquoted line feed always ends a Bash word, and between two
            // words of one command it ends the command.
            if (node.named && node.kind != "raw_string" && node.kind != "string" && node.kind != "comment" &&
                node.text.find('\n') != std::string::npos)
                ok_ = false;
            // Nor can a plain word hold a blank (an escaped one is refused
            // earlier): the grammar read "} {" as one word, Bash as two.
            if ((node.kind == "word" || node.kind == "number") && node.text.find_first_of(" \t") != std::string::npos)
                ok_ = false;
            const bool same_command = command && command == last_command_;
            if (node.start_byte >= next_ &&
                !gap_is_blank(next_, std::min<std::size_t>(node.start_byte, end_), same_command))
                ok_ = false;
            next_ = std::max<std::size_t>(next_, node.end_byte);
            last_command_ = command;
            return;
        }
        for (const auto& child : node.children) visit(child, command);
    }

    // Two pieces of a command with nothing between them are one Bash word,
    // but the grammar sometimes splits a word before a backslash: "'tr'\\uncate"
    // came back as the name tr and an argument, and Bash ran truncate.
    static bool has_touching_words(const SyntaxNode& command) {
        const SyntaxNode* previous = nullptr;
        for (const auto& child : command.children) {
            if (child.kind.ends_with("redirect")) {
                previous = nullptr;
                continue;
            }
            if (previous && previous->end_byte == child.start_byte) return true;
            previous = &child;
        }
        return false;
    }

    static bool assignment_name_ok(const SyntaxNode& node) {
        for (const auto& child : node.children) {
            if (!child.named) continue;
            if (child.kind == "variable_name") return is_identifier(child.text);
            if (child.kind == "subscript") {
                for (const auto& part : child.children)
                    if (part.kind == "variable_name") return is_identifier(part.text);
                return false;
            }
            return false;
        }
        return false;
    }

    bool gap_is_blank(std::size_t from, std::size_t to, bool inside_command) const {
        for (std::size_t i = from; i < to && i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == ' ' || c == '\t' || (c == '\n' && !inside_command)) continue;
            if (c == '\\' && i + 1 < to && text_[i + 1] == '\n') {
                ++i;
                continue;
            }
            return false;
        }
        return true;
    }

    std::string_view text_;
    std::size_t next_ = 0, end_ = 0;
    const SyntaxNode* last_command_ = nullptr;  // the command of the last token seen
    bool ok_ = true;
};

// Names Bash sets itself, whose value the analysis does not know.
bool set_by_bash(std::string_view name) {
    constexpr std::array<std::string_view, 14> kNames = {"HOSTNAME", "HOSTTYPE", "MACHTYPE", "OSTYPE", "IFS",
                                                         "PS4",      "SHELLOPTS", "OPTERR",  "GROUPS", "DIRSTACK",
                                                         "FUNCNAME", "COLUMNS",  "LINES",   "_"};
    return name.starts_with("BASH") || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Names Bash sets to a number: their value can hold no "/" or "..".
bool numeric_by_bash(std::string_view name) {
    constexpr std::array<std::string_view, 15> kNames = {"$",      "PPID",   "RANDOM",  "SRANDOM", "?",
                                                         "#",      "!",      "LINENO",  "SECONDS", "UID",
                                                         "EUID",   "OPTIND", "HISTCMD", "SHLVL",   "EPOCHSECONDS"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The value `$name` has when the command runs, if the analysis can know it.
std::optional<std::string> variable_value(std::string_view name, const SimpleCommand& command,
                                          const CommandSite& site) {
    for (auto it = command.set_variables.rbegin(); it != command.set_variables.rend(); ++it)
        if (it->first == name) return it->second;
    if (numeric_by_bash(name)) return std::string("0");
    if (name.size() == 1 && (util::is_ascii_digit(name.front()) || name == "@" || name == "*"))
        return name == "0" ? std::string("bash") : std::string();  // bash -c has no positional parameters
    if (name == "PWD") return site.cwd;
    if (auto value = site.variable(name)) return value;
    if (set_by_bash(name) || name == "-") return std::nullopt;
    return std::string();  // unset
}

// What PWD or OLDPWD holds for the tilde forms: the text's own last assignment
// first (Bash expands a command's words after the statements before it),
// then what the shell starts with: its working directory, and an inherited
// OLDPWD only when it names a folder (Bash drops it otherwise).
struct DirectoryVariable {
    bool known = true;                 // false: assigned a value the analysis cannot read
    std::optional<std::string> value;  // none: unset, and Bash leaves the word as written
};

DirectoryVariable directory_variable(std::string_view name, const SimpleCommand& command, const CommandSite& site) {
    for (auto it = command.set_variables.rbegin(); it != command.set_variables.rend(); ++it)
        if (it->first == name) return {it->second.has_value(), it->second};
    if (name == "PWD") return {true, site.cwd};
    auto inherited = site.variable(name);
    if (!inherited || inherited->empty()) return {};
    std::error_code ec;
    const std::filesystem::path path =
        inherited->starts_with('/') ? std::filesystem::path(*inherited) : std::filesystem::path(site.cwd) / *inherited;
    if (!std::filesystem::is_directory(path, ec)) return {};
    return {true, std::move(inherited)};
}

// The variable a directory-stack form ("+", "-", "N", "+N", "-N") reads.
// Nothing can push a folder in one simple command, so the stack holds only
// the working directory: index 0 from either end is PWD, and any other
// index is judged unknown.
enum class StackForm { NotOne, Pwd, OldPwd, Unknown };

StackForm stack_form(std::string_view prefix) {
    if (prefix == "+") return StackForm::Pwd;
    if (prefix == "-") return StackForm::OldPwd;
    std::string_view digits = prefix;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), util::is_ascii_digit)) return StackForm::NotOne;
    return digits.find_first_not_of('0') == std::string_view::npos ? StackForm::Pwd : StackForm::Unknown;
}

// "~", "~user" and the directory-stack forms at the start of `text`; none
// when what they stand for is unknown.
std::optional<std::string> expand_tilde(std::string_view text, const SimpleCommand& command, const CommandSite& site) {
    const auto slash = text.find('/');
    const std::string_view prefix = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    std::optional<std::string> base;
    if (prefix.empty()) {
        if (!site.home) return std::nullopt;
        base = site.home;
    } else if (const StackForm form = stack_form(prefix); form != StackForm::NotOne) {
        if (form == StackForm::Unknown) return std::nullopt;
        auto variable = directory_variable(form == StackForm::Pwd ? "PWD" : "OLDPWD", command, site);
        if (!variable.known) return std::nullopt;
        if (!variable.value) return std::string(text);
        base = std::move(variable.value);
    } else {
        if (auto home = user_home(prefix)) base = home->native();
        if (!base) return std::string(text);  // no such user: Bash leaves the word as it is
    }
    return *base + std::string(rest);
}

// An argument's text as the program receives it, as far as the analysis can
// know it; `complete` is false when an unknown expansion follows.
NamedPath argument_text(const Argument& argument, const SimpleCommand& command, const CommandSite& site) {
    NamedPath out;
    std::size_t tilde = argument.tilde_at;
    if (!argument.opaque && !argument.unresolved) {
        out.text = argument.value;
    } else {
        tilde = std::string::npos;
        for (std::size_t i = 0; i < argument.pieces.size() && out.complete; ++i) {
            const auto& piece = argument.pieces[i];
            if (piece.kind == ArgumentPiece::Kind::Text) {
                if (i == 0 && !piece.quoted && piece.text.starts_with('~')) tilde = 0;
                out.text += piece.text;
                continue;
            }
            const auto value = piece.kind == ArgumentPiece::Kind::Variable
                                   ? variable_value(piece.text, command, site)
                                   : std::optional<std::string>();
            // Unquoted, a value is split into words and matched as a pattern.
            if (!value || (!piece.quoted && value->find_first_of(" \t\n*?[") != std::string::npos)) {
                out.complete = false;
                continue;
            }
            out.text += *value;
        }
    }
    if (tilde != std::string::npos && out.text.size() > tilde) {
        const auto expanded = expand_tilde(std::string_view(out.text).substr(tilde), command, site);
        if (!expanded) {
            out.text.resize(tilde);
            out.complete = false;
        } else {
            out.text = out.text.substr(0, tilde) + *expanded;
        }
    }
    return out;
}

// In a partial clone git fetches a missing object from the remote when it
// reads one; this machine's git is older than GIT_NO_LAZY_FETCH, so such
// commands ask. ls-files reads only the index, unless given a tree.
std::optional<std::string> lazy_fetch_reason(const SimpleCommand& command, const CommandSite& site) {
    const auto& args = command.arguments;
    if (args.empty()) return std::nullopt;
    // Any abbreviation of --with-tree ("--w" on) counts.
    const bool index_only =
        args[0].value == "ls-files" &&
        std::none_of(args.begin(), args.end(), [](const Argument& a) { return a.value.starts_with("--w"); });
    if (index_only) return std::nullopt;
    if (!git::is_partial_clone(site.real_cwd, site.env ? &*site.env : nullptr)) return std::nullopt;
    return std::string("may fetch from the network");
}

// Response files nest (libiberty expands an "@file" inside one); deeper than this asks.
constexpr int kMaxResponseDepth = 8;
// Larger scripts and lists than this are not read: the command asks.
constexpr std::uint64_t kMaxNamingFile = 1 << 20;

// The words of a response file as libiberty's buildargv splits them: blanks
// separate, quotes group, a backslash keeps the next character.
std::vector<std::string> response_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            word.push_back(text[++i]);
            in_word = true;
        } else if (quote) {
            if (c == quote) quote = 0;
            else word.push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> split_names(std::string_view text, char separator) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start) names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The null device by what the path opens, not by its spelling: it reads as empty.
bool is_null_device(const std::string& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

class ReadChecker {
public:
    ReadChecker(const CommandSite& site, PathLookups& lookups) : site_(site), lookups_(lookups) {}

    // A path the program reads, everything below it for a tree (through the
    // links there with `follows_links`), and what that file names in turn.
    std::optional<std::string> check(const NamedPath& path, FileHolds holds, int depth = 0,
                                     bool follows_links = false) {
        if (auto reason = sensitive_read_reason(path, site_, lookups_)) return std::string(*reason);
        if (auto reason = trees_.reason(path, follows_links, site_, lookups_)) return std::string(*reason);
        if (holds == FileHolds::Data) return std::nullopt;
        return contents_reason(path.text, holds, depth);
    }

    // "@file" names a response file; when there is none the word is a plain file name.
    std::optional<std::string> check_response_file(const NamedPath& path, int depth) {
        NamedPath file = path;
        file.text.erase(0, 1);
        if (depth >= kMaxResponseDepth) return fmt::format("response file `{}` nests too deeply", file.text);
        return check(file, FileHolds::ResponseWords, depth + 1);
    }

private:
    std::optional<std::string> contents_reason(const std::string& name, FileHolds holds, int depth) {
        auto cannot_read = [&] {
            const std::string_view what = holds == FileHolds::SedScript       ? "sed script file"
                                          : holds == FileHolds::ResponseWords ? "response file"
                                                                              : "file list";
            return fmt::format("{} `{}` cannot be read", what, name);
        };
        if (name == "-") return cannot_read();  // standard input: unknown here
        const std::string path = name.starts_with('/') ? name : site_.cwd + "/" + name;
        if (is_null_device(path)) return std::nullopt;  // an empty list, a script of nothing
        auto read = util::read_regular_file(path, kMaxNamingFile);
        if (!read) return cannot_read();
        // Without the file the word is a plain name, which was checked as one.
        if (!*read) return holds == FileHolds::ResponseWords ? std::nullopt : std::optional(cannot_read());
        const std::string& text = **read;
        switch (holds) {
            case FileHolds::SedScript: {
                std::vector<std::string> reads;
                if (sed_script_writes_or_runs(text, &reads)) return "sed script can write files or run commands";
                for (auto& read_name : reads)
                    if (auto reason = check({.text = std::move(read_name)}, FileHolds::Data)) return reason;
                return std::nullopt;
            }
            case FileHolds::NulNames:
            case FileHolds::NulTrees:
            case FileHolds::LineNames:
                for (auto& listed : split_names(text, holds == FileHolds::LineNames ? '\n' : '\0'))
                    if (auto reason = check({.text = std::move(listed), .tree = holds == FileHolds::NulTrees},
                                            FileHolds::Data))
                        return reason;
                return std::nullopt;
            case FileHolds::ResponseWords: {
                bool ended = false;
                for (auto& word : response_words(text)) {
                    if (!ended && word == "--") {
                        ended = true;
                        continue;
                    }
                    if (!ended && word.starts_with('-') && word != "-") continue;
                    NamedPath listed{.text = std::move(word)};
                    auto reason = listed.text.starts_with('@') ? check_response_file(listed, depth)
                                                                : check(listed, FileHolds::Data);
                    if (reason) return reason;
                }
                return std::nullopt;
            }
            case FileHolds::Data:
                break;
        }
        return std::nullopt;
    }

    const CommandSite& site_;
    PathLookups& lookups_;
    TreeWalks trees_;
};

// getopt stops at the first operand under either variable, whatever its value,
// from the text (a prefix or a statement) or from the command's environment.
bool reads_options_in_posix_order(const SimpleCommand& command, const CommandSite& site) {
    auto posix = [](std::string_view name) { return name == "POSIXLY_CORRECT" || name == "_POSIX2_VERSION"; };
    if (std::any_of(command.assignments.begin(), command.assignments.end(), [&](const auto& a) { return posix(a.first); }))
        return true;
    return site.variable("POSIXLY_CORRECT") || site.variable("_POSIX2_VERSION");
}

std::optional<std::string> path_reason(const SimpleCommand& command, const CommandSite& site,
                                       PathLookups& lookups) {
    ReadChecker reads(site, lookups);
    for (const auto& operand : path_operands(command.words.front(), command.arguments)) {
        NamedPath path;
        if (operand.inner) {
            path.text = *operand.inner;  // literal: the program reads the name as written
        } else {
            path = argument_text(*operand.argument, command, site);
            std::size_t skip = operand.skip;
            if (skip == std::string::npos) {
                const auto eq = path.text.find('=');
                skip = eq == std::string::npos ? path.text.size() : eq + 1;
            }
            if (skip > path.text.size()) continue;  // the known text ends before the path begins
            path.text.erase(0, skip);
        }
        path.tree = operand.tree;
        if (path.text.empty() && path.complete) continue;
        if (!path.complete && !operand.unknown_asks) continue;
        if (operand.response_file && path.text.starts_with('@'))
            if (auto reason = reads.check_response_file(path, 0)) return reason;
        if (auto reason = reads.check(path, operand.holds, 0, operand.follows_links)) return reason;
    }
    return std::nullopt;
}

}  // namespace

bool has_glob_or_brace(const SyntaxNode& node) {
    if (node.kind == "word") return node.text.find_first_of("*?[") != std::string::npos;
    if (node.kind == "concatenation" && brace_group_with_comma(node.text)) return true;
    return std::any_of(node.children.begin(), node.children.end(),
                       [](const SyntaxNode& child) { return has_glob_or_brace(child); });
}

SyntaxCheckResult check_bash_syntax(std::string_view command) {
    const std::string_view trimmed = trim_bash_blanks(command);
    if (trimmed.empty()) return {SyntaxCheckResult::Commands{}};
    if (has_control_characters(trimmed)) return rejected("contains control characters");
    if (has_invisible_whitespace(trimmed)) return rejected("contains invisible unicode whitespace");
    if (trimmed.find("~[") != std::string_view::npos)
        return rejected("contains zsh dynamic named directory expansion");
    if (has_zsh_equals_expansion(trimmed)) return rejected("contains zsh equals expansion (=cmd)");
    if (has_escaped_whitespace(trimmed)) return rejected("contains backslash-escaped whitespace");
    if (auto test = bracket_as_test(trimmed)) return check_bash_syntax(*test);

    const auto root = parse_bash(command);
    if (!root) return {SyntaxCheckResult::ParserUnavailable{}};
    // MISSING nodes (as in "cat x |") leave no ERROR node but do mark the tree.
    if (root->has_error || find_node_of_kind(*root, "ERROR")) return rejected("parse produced ERROR nodes");
    for (auto kind : kDisallowedNodeKinds)
        if (find_node_of_kind(*root, kind)) return rejected(fmt::format("contains disallowed construct: {}", kind));
    if (has_glob_or_brace(*root)) return rejected("contains glob or brace expansion");
    const std::size_t begin = static_cast<std::size_t>(trimmed.data() - command.data());
    if (!FaithfulnessCheck(command).holds(*root, begin, begin + trimmed.size()))
        return rejected("parse does not account for the whole command");

    auto collected = collect_simple_commands(*root);
    if (collected.refusal) return rejected(std::move(*collected.refusal));
    if (collected.commands.empty()) return rejected("no simple command found");
    if (collected.commands.size() > 1) return rejected("multiple simple commands (possible command injection)");
    return {SyntaxCheckResult::Commands{std::move(collected.commands)}};
}

std::optional<std::string> check_simple_command(const SimpleCommand& command, const CommandSite& site) {
    const std::string& name = command.words.front();
    if (name.find('/') != std::string::npos) return "command uses a path rather than a bare executable name";
    const bool shell_options = std::any_of(command.assignments.begin(), command.assignments.end(),
                                           [](const auto& a) { return is_shell_start_variable(a.first); });
    const AssignmentTarget target{name, shell_options && program_starts_shell(name, site)};
    for (const auto& [variable, value] : command.assignments)
        if (auto reason = assignment_reason(variable, value, target)) return reason;
    if (auto reason = check_redirects(command.redirects)) return reason;

    if (name == "awk") return awk_review_reason();
    const ProgramRules* rules = program_rules(name);
    if (!rules) return fmt::format("command `{}` is not in the read-only allowlist", name);
    if (rules->reason) {
        for (const auto& argument : command.arguments)
            if (argument.unresolved) return fmt::format("argument `{}` depends on an expansion", argument.value);
    }
    // Reading still reaches out when the file lies on another computer.
    for (const auto& argument : command.arguments)
        if (!argument.opaque && !argument.unresolved && names_another_computer(argument.value))
            return fmt::format("argument `{}` reaches another computer", argument.value);
    PathLookups lookups;
    auto judge_arguments = [&]() -> std::optional<std::string> {
        if (rules->reason)
            if (auto reason = rules->reason(name, command.arguments)) return reason;
        return path_reason(command, site, lookups);
    };
    if (auto reason = judge_arguments()) return reason;
    if (reads_options_in_posix_order(command, site)) {
        const PosixOrderReading posix;
        if (auto reason = judge_arguments()) return reason;
    }
    if (auto reason = project_program_reason(name, site)) return reason;
    // Debian's egrep and fgrep are `#!/bin/sh` scripts that run `grep` along PATH.
    if (name == "egrep" || name == "fgrep")
        if (auto reason = project_program_reason("grep", site)) return reason;
    if (name == "git") return lazy_fetch_reason(command, site);
    return std::nullopt;
}

std::optional<std::string> bash_command_name(std::string_view command) {
    auto checked = check_bash_syntax(command);
    const auto* commands = std::get_if<SyntaxCheckResult::Commands>(&checked.kind);
    if (!commands || commands->commands.size() != 1) return std::nullopt;
    return commands->commands.front().words.front();
}

std::vector<std::string> bash_program_names(std::string_view command) {
    std::vector<std::string> names;
    const auto root = parse_bash(command);
    if (!root) return names;
    // Even a text the analysis refuses runs its commands once approved: each is named.
    for (const auto& each : collect_simple_commands(*root).commands)
        if (!each.words.empty() && std::find(names.begin(), names.end(), each.words.front()) == names.end())
            names.push_back(each.words.front());
    return names;
}

bool git_command_enters_submodules(std::string_view command) {
    auto checked = check_bash_syntax(command);
    const auto* commands = std::get_if<SyntaxCheckResult::Commands>(&checked.kind);
    if (!commands || commands->commands.size() != 1 || commands->commands.front().words.front() != "git") return false;
    return rules::git_enters_submodules(commands->commands.front().arguments);
}

std::optional<std::string> analyze_bash_command(std::string_view command) {
    return analyze_bash_command(command, current_command_site());
}

std::optional<std::string> analyze_bash_command(std::string_view command, const CommandSite& site) {
    auto checked = check_bash_syntax(command);
    if (auto* rejection = std::get_if<SyntaxCheckResult::Rejected>(&checked.kind)) return std::move(rejection->reason);
    if (std::holds_alternative<SyntaxCheckResult::ParserUnavailable>(checked.kind)) return "bash parser unavailable";
    const auto& commands = std::get<SyntaxCheckResult::Commands>(checked.kind).commands;
    if (commands.empty()) return std::nullopt;
    return check_simple_command(commands.front(), site);
}

}  // namespace orvik::bash_security
