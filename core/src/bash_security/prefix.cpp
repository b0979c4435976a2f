// shell_rule_prefix and powershell_rule_prefix, and the word rules behind the Bash prefix.
#include "bash_security/prefix.hpp"

#include <algorithm>
#include <array>

#include "bash_security/analyzer.hpp"
#include "bash_security/powershell.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::bash_security {

namespace {

// Words outside these lists end the prefix, so adding one makes prefixes longer and changes which
// rules match them.
constexpr std::array<std::string_view, 18> kGitWords = {
    "log",    "show",   "diff",   "grep",   "push",   "pull",   "merge",    "fetch",    "clone",
    "status", "branch", "remote", "commit", "rebase", "ls-files", "describe", "checkout", "rev-parse",
};
constexpr std::array<std::string_view, 6> kGoWords = {"run", "fmt", "vet", "mod", "test", "build"};
constexpr std::array<std::string_view, 5> kNpmFirst = {"test", "lint", "start", "build", "run"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Whether the command name's rule adds `word` when the prefix holds `prefix`.
bool rule_adds(std::string_view name, const std::vector<std::string>& prefix, std::string_view word) {
    const std::size_t n = prefix.size();
    if (name == "git") return contains(kGitWords, word);
    if (name == "go") return contains(kGoWords, word);
    // `npm run build` takes `run` from the list and then whatever word follows it; a third word is
    // never added. `npm test x` stops at `npm test`.
    if (name == "npm" || name == "pnpm" || name == "yarn")
        return (n == 1 && contains(kNpmFirst, word)) || (n == 2 && prefix[1] == "run");
    // The first argument is taken unless it is an option: `python a.py x` gives `python a.py`, but
    // `python -c x` gives just `python`.
    if (name == "node" || name == "ruby" || name == "cargo" || name == "python" || name == "python3")
        return n == 1 && !word.starts_with('-');
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    // At most one of these is true, since each quote toggles its flag only while the other is off;
    // the other kind of quote is then plain text.
    bool single = false, dbl = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\'' && !dbl) {
            single = !single;
            ++i;
        } else if (c == '"' && !single) {
            dbl = !dbl;
            ++i;
        } else if (c == '\\' && !single && i + 1 < text.size()) {
            const auto step = util::decode_utf8(text, i + 1);
            current.append(text.substr(i + 1, step.length));
            i += 1 + step.length;
        } else {
            // Decoded by code point, so that Unicode blanks split words too. Bytes that are not
            // valid UTF-8 are kept as part of the word.
            const auto step = util::decode_utf8(text, i);
            if (!single && !dbl && step.valid && util::is_white_space(step.code_point)) {
                if (!current.empty()) words.push_back(std::move(current));
                current.clear();
            } else {
                current.append(text.substr(i, step.length));
            }
            i += step.length;
        }
    }
    if (single || dbl) return std::nullopt;
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool is_assignment_word(std::string_view word) {
    const auto eq = word.find('=');
    // `A=1` qualifies, while `=1` and `--opt=1` do not. front() is reached only once an `=` was
    // found, so the word is not empty.
    return eq != std::string_view::npos && eq > 0 && word.front() != '-';
}

CommandPrefix extract_command_prefix(const SyntaxNode& node, std::string_view source) {
    // Offsets past the source shrink the range instead of making substr throw. `begin` is capped
    // first because clamp needs its lower bound not to exceed the upper one.
    const std::size_t begin = std::min<std::size_t>(node.start_byte, source.size());
    const std::size_t end = std::clamp<std::size_t>(node.end_byte, begin, source.size());
    auto words = split_shell_words(source.substr(begin, end - begin));
    if (!words) return {CommandPrefix::Unanalysable{}};

    std::vector<std::string> prefix;
    std::string name;
    // Words are kept up to and including the name, then as long as the rule for that name adds
    // them. `A=1 git status -s` gives `A=1 git status`; the loop stops at `-s` and does not look
    // past it, so `git -C dir status` gives only `git`.
    for (auto& word : *words) {
        if (name.empty()) {
            // The name is copied before the next line moves the word away.
            if (!is_assignment_word(word)) name = word;
            prefix.push_back(std::move(word));
            continue;
        }
        if (is_assignment_word(word) || !rule_adds(name, prefix, word)) break;
        prefix.push_back(std::move(word));
    }
    if (prefix.empty()) return {CommandPrefix::Absent{}};
    std::string text;
    for (const auto& word : prefix) {
        if (!text.empty()) text.push_back(' ');
        text += word;
    }
    return {CommandPrefix::Known{std::move(text)}};
}

CommandPrefix shell_rule_prefix(std::string_view command) {
    auto checked = check_bash_syntax(command);
    auto* commands = std::get_if<SyntaxCheckResult::Commands>(&checked.kind);
    // Zero commands are refused here as well as several, so a prefix comes from exactly one.
    if (!commands || commands->commands.size() != 1) return {CommandPrefix::Unanalysable{}};
    auto root = parse_bash(command);
    if (!root) return {CommandPrefix::Unanalysable{}};
    // A plain command is looked for first; builtins such as `export` parse as a
    // declaration_command instead. A text with neither passed the check but has no prefix to
    // offer.
    const SyntaxNode* node = find_node_of_kind(*root, "command");
    if (!node) node = find_node_of_kind(*root, "declaration_command");
    if (!node) return {CommandPrefix::Absent{}};
    return extract_command_prefix(*node, command);
}

CommandPrefix powershell_rule_prefix(std::string_view command) {
    auto parsed = parse_powershell_checked(command);
    // Constructs that run code beside the split commands make the text as
    // unanalysable as a pipeline: a rule for its first cmdlet must not cover them.
    if (!parsed.commands || parsed.refusal) return {CommandPrefix::Unanalysable{}};
    const auto& commands = *parsed.commands;
    if (commands.empty()) return {CommandPrefix::Absent{}};
    // With several commands a rule for the first would cover the others too, and a dynamic name is
    // not known until it runs.
    if (commands.size() > 1 || commands.front().dynamic) return {CommandPrefix::Unanalysable{}};
    const auto name = util::trim_white_space(commands.front().name);
    if (name.empty()) return {CommandPrefix::Absent{}};
    // Only the name enters the prefix, never the arguments: `gci -Recurse` gives `Get-ChildItem`.
    return {CommandPrefix::Known{powershell_canonical_cmdlet(name)}};
}

}  // namespace orvik::bash_security
