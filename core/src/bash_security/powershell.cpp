// classify_powershell_command and its parse: the grammar only checks the syntax and shows the
// constructs that hide commands; the commands themselves are split from the text.
#include "bash_security/powershell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "bash_security/analyzer.hpp"
#include "bash_security/link_walk.hpp"
#include "bash_security/powershell_parameters.hpp"
#include "bash_security/text_checks.hpp"
#include "bash_security/tree_sitter_parse.hpp"
#include "util/ascii.hpp"
#include "util/real_path.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

extern "C" const TSLanguage* tree_sitter_powershell();

namespace orvik::bash_security {

namespace {

constexpr std::pair<std::string_view, std::string_view> kCanonical[] = {
    {"ls", "Get-ChildItem"},    {"dir", "Get-ChildItem"},   {"gci", "Get-ChildItem"},
    {"get-childitem", "Get-ChildItem"},
    {"gc", "Get-Content"},      {"cat", "Get-Content"},     {"type", "Get-Content"},
    {"get-content", "Get-Content"},
    {"gl", "Get-Location"},     {"pwd", "Get-Location"},    {"get-location", "Get-Location"},
    {"ps", "Get-Process"},      {"gps", "Get-Process"},     {"get-process", "Get-Process"},
    {"rm", "Remove-Item"},      {"ri", "Remove-Item"},      {"del", "Remove-Item"},
    {"erase", "Remove-Item"},   {"remove-item", "Remove-Item"},
    {"cp", "Copy-Item"},        {"cpi", "Copy-Item"},       {"copy", "Copy-Item"},
    {"copy-item", "Copy-Item"},
    {"mv", "Move-Item"},        {"mi", "Move-Item"},        {"move", "Move-Item"},
    {"move-item", "Move-Item"},
    {"echo", "Write-Output"},   {"write", "Write-Output"},  {"write-output", "Write-Output"},
    {"select-string", "Select-String"},
};

constexpr std::array<std::string_view, 11> kReadOnlyCmdlets = {
    "Get-Item",     "Test-Path",    "Get-Content", "Get-Process",   "Get-Service",  "Get-Location",
    "Get-FileHash", "Resolve-Path", "Write-Output", "Get-ChildItem", "Select-String",
};

constexpr std::array<std::string_view, 4> kBlockedCmdlets = {"new-service", "Set-MpPreference", "Invoke-Expression",
                                                             "Register-ScheduledTask"};

constexpr std::array<std::string_view, 4> kNestedHosts = {"pwsh", "pwsh.exe", "powershell", "powershell.exe"};

// Tree kinds that evaluate code beside or inside a command's arguments:
// chains (&&, ||), sub-expressions, script blocks, method calls, hash tables.
constexpr std::array<std::string_view, 9> kRefusedKinds = {
    "pipeline_chain_tail", "sub_expression", "parenthesized_expression", "script_block_expression", "script_block",
    "array_expression",    "argument_list",  "invokation_expression",    "hash_literal_expression",
};

constexpr std::string_view kOutputRedirection = "PowerShell output redirection requires review";

bool iequal_any(std::string_view text, auto&& list) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](std::string_view entry) { return util::ascii_iequal(text, entry); });
}

std::string_view node_text(TSNode node, std::string_view source) {
    const std::size_t begin = std::min<std::size_t>(ts_node_start_byte(node), source.size());
    const std::size_t end = std::clamp<std::size_t>(ts_node_end_byte(node), begin, source.size());
    return source.substr(begin, end - begin);
}

// The reason a "redirection" node needs review: a merge (2>&1), input, or a
// file other than $null.
std::optional<std::string> redirection_reason(TSNode node, std::string_view source) {
    const std::uint32_t count = ts_node_named_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
        TSNode child = ts_node_named_child(node, i);
        const std::string_view kind = ts_node_type(child);
        if (kind == "merging_redirection_operator") return std::string(kOutputRedirection);
        if (kind == "file_redirection_operator" && node_text(child, source).find('<') != std::string_view::npos)
            return std::string("PowerShell input redirection requires review");
        if (kind == "redirected_file_name" && util::trim_white_space(node_text(child, source)) != "$null")
            return std::string(kOutputRedirection);
    }
    return std::nullopt;
}

std::optional<std::string> node_reason(TSNode node, std::string_view source) {
    const std::string_view kind = ts_node_type(node);
    if (std::find(kRefusedKinds.begin(), kRefusedKinds.end(), kind) != kRefusedKinds.end())
        return fmt::format("PowerShell construct `{}` requires review", kind);
    if (kind == "redirection") return redirection_reason(node, source);
    return std::nullopt;
}

// The first node, parents before children in source order, that needs review.
// A cursor rather than recursion: "$a.b.b.b..." nests one level per member
// and would exhaust the stack.
std::optional<std::string> refused_construct(TSNode root, std::string_view source) {
    struct CursorDeleter {
        void operator()(TSTreeCursor* cursor) const noexcept { ts_tree_cursor_delete(cursor); }
    };
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    std::unique_ptr<TSTreeCursor, CursorDeleter> guard(&cursor);
    for (;;) {
        if (auto reason = node_reason(ts_tree_cursor_current_node(&cursor), source)) return reason;
        if (ts_tree_cursor_goto_first_child(&cursor)) continue;
        while (!ts_tree_cursor_goto_next_sibling(&cursor))
            if (!ts_tree_cursor_goto_parent(&cursor)) return std::nullopt;
    }
}

// Every ">" must start a redirect to $null: one null sink elsewhere in the
// text does not vouch for another ">".
bool every_redirect_is_null_sink(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '>' || (i > 0 && text[i - 1] == '>')) continue;
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '>') ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (text.substr(j, 5) != "$null") return false;
        j += 5;
        if (j < text.size() && std::string_view(" \t\r\n;|)}").find(text[j]) == std::string_view::npos) return false;
    }
    return true;
}

// Drops the redirects (all to $null by now) from a command's words, with
// the target word of one written apart from it: they are no arguments.
std::vector<std::string> without_redirections(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (!word.empty() && (util::is_ascii_digit(word.front()) || word.front() == '*')) word.remove_prefix(1);
        if (!word.starts_with('>')) {
            // "x>$null": the redirect ends the word.
            const auto at = words[i].find('>');
            if (at == std::string::npos) {
                out.push_back(words[i]);
                continue;
            }
            out.push_back(words[i].substr(0, at));
            word = std::string_view(words[i]).substr(at);
        }
        word.remove_prefix(word.starts_with(">>") ? 2 : 1);
        if (word.empty()) ++i;  // the target follows as a word of its own
    }
    return out;
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string_view skip_ampersands_and_space(std::string_view piece) {
    while (!piece.empty() && piece.front() == '&') piece.remove_prefix(1);
    return util::trim_white_space(piece);  // the end is already trimmed
}

// A read-only cmdlet still reaches out when it reads from another computer.
std::optional<std::string> remote_reason(std::string_view name, std::string_view canonical,
                                         const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& lower) {
    const bool has_computer_name =
        util::ascii_iequal(canonical, "Get-Process") || util::ascii_iequal(canonical, "Get-Service");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view parameter = std::string_view(lower[i]).substr(0, lower[i].find(':'));
        const bool computer = has_computer_name && parameter.size() >= 2 &&
                              (parameter == "-cn" || std::string_view("-computername").starts_with(parameter));
        if (computer || names_another_computer(arguments[i]))
            return fmt::format("{} argument `{}` reaches another computer", name, arguments[i]);
    }
    return std::nullopt;
}

// A backtick before one of these only escapes the character itself, which
// stays; before a quote, "$", a bracket or a blank it changes how the text
// parses, so it is kept for the grammar to read.
bool backtick_drops_before(char32_t cp) {
    return (cp < 0x80 && (util::is_ascii_alpha(static_cast<char>(cp)) || util::is_ascii_digit(static_cast<char>(cp)))) ||
           cp == U'\\' || cp == U'/' || cp == U'-' || cp == U'.' || cp == U':' || cp == U'_' || cp == U'~';
}

// The value of the variables PowerShell would expand in a path: $HOME,
// $env:NAME (also ${env:NAME}) and $PWD; nothing for any other.
NamedPath expand_powershell_path(std::string_view word, const CommandSite& site) {
    NamedPath out;
    for (std::size_t i = 0; i < word.size() && out.complete;) {
        if (word[i] != '$') {
            out.text.push_back(word[i] == '\\' ? '/' : word[i]);
            ++i;
            continue;
        }
        std::string name;
        std::size_t end = i + 1;
        if (end < word.size() && word[end] == '{') {
            const auto close = word.find('}', end);
            if (close == std::string_view::npos) {
                out.complete = false;
                break;
            }
            name = std::string(word.substr(end + 1, close - end - 1));
            end = close + 1;
        } else {
            while (end < word.size() && (util::is_ascii_alpha(word[end]) || util::is_ascii_digit(word[end]) ||
                                         word[end] == '_' || word[end] == ':'))
                ++end;
            name = std::string(word.substr(i + 1, end - i - 1));
        }
        const std::string lower = util::ascii_lower(name);
        if (lower == "home" && site.home) {
            out.text += *site.home;
        } else if (lower == "pwd") {
            out.text += site.cwd;
        } else if (lower.starts_with("env:")) {
            if (auto value = site.variable(name.substr(4))) out.text += *value;
        } else {
            out.complete = false;
        }
        i = end;
    }
    return out;
}

// Registry keys whose values hold credentials: the stored logon password
// (Winlogon), the LSA secrets and the account database.
constexpr std::array<std::string_view, 4> kSecretKeys = {
    "hklm/security",
    "hklm/sam",
    "hklm/software/microsoft/windows nt/currentversion/winlogon",
    "hklm/software/wow6432node/microsoft/windows nt/currentversion/winlogon",
};

// Drives and providers that hold no files and no secrets.
constexpr std::array<std::string_view, 6> kHarmlessDrives = {"env", "variable", "function", "alias", "cert", "wsman"};
constexpr std::array<std::string_view, 6> kHarmlessProviders = {"environment", "variable", "function",
                                                                "alias",       "certificate", "wsman"};

// A registry path ("HKLM:\x", "Registry::HKEY_LOCAL_MACHINE\x") that reads a credential key.
bool reads_secret_key(std::string hive, std::string_view rest, bool tree) {
    hive = util::ascii_lower(hive);
    if (hive == "hkey_local_machine") hive = "hklm";
    if (hive == "hkey_current_user") hive = "hkcu";
    std::string key = hive + "/";
    for (char c : util::ascii_lower(rest)) {
        if (c == '\\') c = '/';
        if (c == '/' && key.back() == '/') continue;
        key.push_back(c);
    }
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    const auto wild = key.find_first_of("*?[");
    if (wild != std::string::npos) {
        key.resize(key.rfind('/', wild) == std::string::npos ? 0 : key.rfind('/', wild));
        tree = true;
    }
    return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view secret) {
        return util::is_within(key, secret) || (tree && (key.empty() || util::is_within(secret, key)));
    });
}

// One item of a path argument, read by a cmdlet.
std::optional<std::string_view> item_reason(std::string_view word, bool tree, bool follows_links,
                                            const CommandSite& site, PathLookups& lookups, TreeWalks& trees) {
    if (const auto provider = word.find("::"); provider != std::string_view::npos) {
        std::string name = util::ascii_lower(word.substr(0, provider));
        if (const auto backslash = name.rfind('\\'); backslash != std::string::npos) name.erase(0, backslash + 1);
        const std::string_view rest = word.substr(provider + 2);
        if (name == "registry") {
            const auto sep = std::min(rest.find_first_of("\\/"), rest.size());
            return reads_secret_key(std::string(rest.substr(0, sep)), rest.substr(sep), tree)
                       ? std::optional(kSensitiveLocation)
                       : std::nullopt;
        }
        if (iequal_any(name, kHarmlessProviders)) return std::nullopt;
        if (name != "filesystem") return kSensitiveLocation;  // a provider this check does not know
        word = rest;
    }
    const auto colon = word.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        word.substr(0, colon).find_first_of("/\\$~") == std::string_view::npos) {
        const std::string drive = util::ascii_lower(word.substr(0, colon));
        if (iequal_any(drive, kHarmlessDrives)) return std::nullopt;
        if (drive == "hklm" || drive == "hkcu")
            return reads_secret_key(drive, word.substr(colon + 1), tree) ? std::optional(kSensitiveLocation)
                                                                        : std::nullopt;
        // A drive letter or another file drive (Temp:): not a place this host
        // can look at, so it could be any file.
        return kSensitiveLocation;
    }
    NamedPath path = expand_powershell_path(word, site);
    if (path.text.starts_with('~') && site.home && (path.text.size() == 1 || path.text[1] == '/'))
        path.text = *site.home + path.text.substr(1);
    path.tree = tree;
    path.wildcards = true;
    if (auto reason = sensitive_read_reason(path, site, lookups)) return reason;
    return trees.reason(path, follows_links, site, lookups);
}

// An item one stage of a pipeline writes out, as the words of a cmdlet would name it.
struct PipedItem {
    std::string word;
    bool tree = false;           // it stands for everything below it
    bool follows_links = false;  // and the links met there are opened
    bool string = false;         // a string Write-Output wrote, not a file's object
};

// What a stage writes out, as far as the paths the next stage binds go.
struct StageOutput {
    std::vector<PipedItem> items;  // known by path
    bool text = false;             // strings the analysis cannot read: file content, a program's output
    bool objects = false;          // other objects, whose properties could name any path
};

// The items of path words: "a,b" is an array of two paths.
void add_items(StageOutput& out, const std::vector<std::string>& words, bool tree, bool follows_links) {
    for (std::string_view word : words)
        for (auto item : split_on(word, ","))
            if (!item.empty()) out.items.push_back({std::string(item), tree, follows_links});
}

// Why a reading cmdlet's path arguments, and the paths it binds from the
// stage before (`input`, when piped), need review; and what it writes out.
std::optional<std::string> read_reason(const PowerShellCommand& command, std::string_view canonical,
                                       const StageOutput* input, std::string_view input_name,
                                       const CommandSite& site, PathLookups& lookups, TreeWalks& trees,
                                       StageOutput& output) {
    const PowerShellPaths paths = powershell_paths(canonical, command.arguments);
    const bool reads = powershell_reads_paths(canonical);
    const bool lists = util::ascii_iequal(canonical, "Get-ChildItem");
    const bool walks_links = paths.recurse && paths.follows_links;
    StageOutput named;
    add_items(named, paths.words, paths.recurse, walks_links);
    // A listing given no path lists the working folder.
    if (lists && named.items.empty() && !input) named.items.push_back({".", paths.recurse, walks_links});
    if (reads)
        for (const auto& item : named.items)
            if (auto reason = item_reason(item.word, item.tree, item.follows_links, site, lookups, trees))
                return std::string(*reason);

    // Select-String opens only the files among its input; any other object it matches as text.
    const bool binds_any = reads && !util::ascii_iequal(canonical, "Select-String");
    if (input && binds_any && (input->objects || input->text))
        return fmt::format("{} takes paths from the output of `{}`, which the analysis cannot follow", canonical,
                           input_name);
    std::vector<PipedItem> bound;
    if (input && reads) bound = input->items;
    // Select-String searches a piped string as text and opens only files' objects.
    if (!binds_any) std::erase_if(bound, [](const PipedItem& item) { return item.string; });
    for (auto& item : bound) {
        item.tree |= paths.recurse;
        item.follows_links |= walks_links;
        if (auto reason = item_reason(item.word, item.tree, item.follows_links, site, lookups, trees))
            return std::string(*reason);
    }

    if (util::ascii_iequal(canonical, "Write-Output")) {
        output = input ? *input : StageOutput{};
        for (auto& item : named.items) item.string = true;
        output.items.insert(output.items.end(), named.items.begin(), named.items.end());
    } else if (lists && paths.names_only) {
        output.text = true;
    } else if (lists || util::ascii_iequal(canonical, "Get-Item") || util::ascii_iequal(canonical, "Resolve-Path")) {
        output.items = std::move(named.items);
        output.items.insert(output.items.end(), bound.begin(), bound.end());
        // What a listing writes out is each entry below: a reader of those
        // opens the links among them.
        if (lists)
            for (auto& item : output.items) item.tree = item.follows_links = true;
    } else if (util::ascii_iequal(canonical, "Get-Content") || util::ascii_iequal(canonical, "Test-Path")) {
        output.text = true;
    } else if (util::ascii_iequal(canonical, "Get-Location") && command.arguments.empty()) {
        output.items.push_back({"."});
    } else {
        output.objects = true;
    }
    return std::nullopt;
}

// "${C:\x}" and "$C:x" read the content of an item on a provider drive, as
// Get-Content would; scopes and the environment are variables.
std::optional<std::string> provider_variable_reason(std::string_view text) {
    constexpr std::array<std::string_view, 11> kVariableDrives = {
        "global", "local", "script", "private", "using", "workflow", "env", "variable", "function", "alias", "lastexitcode"};
    for (std::size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
        std::string_view rest = text.substr(at + 1);
        std::string_view drive;
        if (rest.starts_with('{')) {
            const auto close = rest.find('}');
            const auto colon = rest.find(':');
            if (colon == std::string_view::npos || colon > close) continue;
            drive = rest.substr(1, colon - 1);
        } else {
            std::size_t end = 0;
            while (end < rest.size() && (util::is_ascii_alpha(rest[end]) || util::is_ascii_digit(rest[end]) ||
                                         rest[end] == '_'))
                ++end;
            // "$x::Member" is a static member; "$a:" without a name reads nothing.
            if (end == 0 || end + 1 >= rest.size() || rest[end] != ':' || rest[end + 1] == ':') continue;
            drive = rest.substr(0, end);
        }
        if (drive.empty() || iequal_any(drive, kVariableDrives)) continue;
        return fmt::format("`${}:` reads an item's content", drive);
    }
    return std::nullopt;
}

// Names that on Linux and macOS are the native programs, not the Windows
// aliases of cmdlets.
constexpr std::array<std::string_view, 18> kNativeOnUnix = {
    "ac",   "cat", "compare", "cp", "diff",  "kill",  "ls",  "man", "mount",
    "mv",   "ps",  "rm",      "rmdir", "sleep", "sort", "start", "tee", "write",
};

bool is_native_program(std::string_view name) {
#ifdef _WIN32
    (void)name;
    return false;
#else
    return iequal_any(name, kNativeOnUnix);
#endif
}

// A native program judged as the Bash analysis judges it: its words as the
// program gets them, where the analysis can know them.
std::optional<std::string> native_reason(const PowerShellCommand& command, const CommandSite& site) {
    SimpleCommand bash;
    bash.words.push_back(command.name);
    for (const auto& word : command.arguments) {
        // "$x" expands and a bare "@x" splats a variable.
        const bool splat = word.starts_with('@') &&
                           std::find(command.splats.begin(), command.splats.end(), word) != command.splats.end();
        if (word.find('$') != std::string::npos || splat)
            return fmt::format("argument `{}` depends on an expansion", word);
        // PowerShell expands wildcards for native programs.
        if (word.find_first_of("*?[") != std::string::npos) return std::string("contains glob or brace expansion");
        // An array "a,b" reaches the program as two words.
        for (auto item : split_on(word, ",")) {
            if (item.empty()) continue;
            bash.words.emplace_back(item);
            Argument argument{.value = std::string(item)};
            if (item.starts_with('~')) argument.tilde_at = 0;
            bash.arguments.push_back(std::move(argument));
        }
    }
    return check_simple_command(bash, site);
}

// "@name" splats a variable into the command. A string one passes its value,
// so it is judged as "$name" would be; any other could bind parameters the
// analysis cannot see.
std::optional<std::string> splat_reason(std::vector<std::string>& arguments, const std::vector<std::string>& splats) {
    for (auto& word : arguments) {
        if (word.size() < 2 || word.front() != '@' || std::find(splats.begin(), splats.end(), word) == splats.end() ||
            !(util::is_ascii_alpha(word[1]) || util::is_ascii_digit(word[1]) || word[1] == '_' || word[1] == '{'))
            continue;
        const std::string name = util::ascii_lower(word.substr(1));
        if (name != "home" && name != "pwd" && !name.starts_with("env:"))
            return fmt::format("argument `{}` depends on an expansion", word);
        word.front() = '$';
    }
    return std::nullopt;
}

}  // namespace

char32_t powershell_ascii(char32_t cp) {
    switch (cp) {
        case 0x2013: case 0x2014: case 0x2015: return U'-';
        case 0x2018: case 0x2019: case 0x201A: case 0x201B: return U'\'';
        case 0x201C: case 0x201D: case 0x201E: return U'"';
        default: return cp;
    }
}

std::string powershell_ascii_text(std::string_view text, bool blanks_as_spaces) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        if (!step.valid) out.append(text.substr(i, step.length));
        else if (blanks_as_spaces && step.code_point >= 0x80 && util::is_white_space(step.code_point)) out.push_back(' ');
        else util::append_utf8(out, powershell_ascii(step.code_point));
        i += step.length;
    }
    return out;
}

std::string normalize_powershell_text(std::string_view text) {
    const std::string ascii = powershell_ascii_text(text, false);
    std::string out;
    out.reserve(ascii.size());
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (ascii[i] == '`' && i + 1 < ascii.size()) {
            const auto next = util::decode_utf8(ascii, i + 1);
            if (next.valid && backtick_drops_before(next.code_point)) continue;  // the escaped character follows as itself
        }
        out.push_back(ascii[i]);
    }
    return out;
}

std::string powershell_canonical_cmdlet(std::string_view name) {
    std::string lower = util::ascii_lower(name);
    for (const auto& [alias, canonical] : kCanonical)
        if (alias == lower) return std::string(canonical);
    return lower;
}

bool is_read_only_cmdlet(const PowerShellCommand& command) {
    return iequal_any(powershell_canonical_cmdlet(command.name), kReadOnlyCmdlets);
}

std::optional<PowerShellCommand> split_powershell_segment(std::string_view piece) {
    piece = util::trim_white_space(piece);
    if (piece.empty()) return std::nullopt;
    bool dynamic = false;
    if (piece.front() == '&') {
        const auto rest = skip_ampersands_and_space(piece);
        const char first = rest.empty() ? '\0' : rest.front();
        dynamic = !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' || first == '.');
    }
    const auto rest = skip_ampersands_and_space(piece);

    std::vector<std::string> words;
    std::vector<std::string> splats;
    std::string current;
    char quote = 0;
    bool bare_at = false;  // the word began with an unquoted "@"
    auto end_word = [&] {
        if (current.empty()) return;
        if (bare_at && !words.empty()) splats.push_back(current);
        words.push_back(std::move(current));
        current.clear();
        bare_at = false;
    };
    for (std::size_t i = 0; i < rest.size();) {
        const auto step = util::decode_utf8(rest, i);
        const std::string_view bytes = rest.substr(i, step.length);
        i += step.length;
        if (quote) {
            if (bytes.size() == 1 && bytes.front() == quote)
                quote = 0;
            else
                current += bytes;
        } else if (bytes == "'" || bytes == "\"") {
            quote = bytes.front();
        } else if (step.valid && util::is_white_space(step.code_point)) {
            end_word();
        } else {
            if (current.empty() && bytes == "@") bare_at = true;
            current += bytes;
        }
    }
    end_word();
    if (words.empty()) return std::nullopt;
    PowerShellCommand command{std::move(words.front()), {}, dynamic};
    command.arguments.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    command.splats = std::move(splats);
    return command;
}

PowerShellParse parse_powershell_checked(std::string_view command) {
    const std::string_view trimmed = util::trim_white_space(command);
    if (trimmed.empty()) return {std::vector<PowerShellCommand>{}, std::nullopt};
    auto attempt = parse_with(tree_sitter_powershell(), trimmed);
    if (!attempt.tree) {
        if (!attempt.error.empty())
            return {std::unexpected(fmt::format("failed to load PowerShell grammar: {}", attempt.error)), std::nullopt};
        return {std::unexpected(std::string("PowerShell parser returned no tree")), std::nullopt};
    }
    const TSNode root = ts_tree_root_node(attempt.tree.get());
    if (ts_node_has_error(root)) return {std::unexpected(std::string("PowerShell parse error")), std::nullopt};
    PowerShellParse out{std::vector<PowerShellCommand>{}, refused_construct(root, trimmed)};
    attempt.tree.reset();

    // PowerShell also ends a statement at a carriage return.
    for (auto segment : split_on(trimmed, ";\n\r")) {
        const auto pieces = split_on(segment, "|");
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto split = split_powershell_segment(pieces[i]);
            // An expression that names no command ("" | gc) still feeds the
            // next stage: it stays in the list under its text.
            if (!split && i + 1 < pieces.size() && !util::trim_white_space(pieces[i]).empty())
                split = PowerShellCommand{std::string(util::trim_white_space(pieces[i])), {}, false};
            if (!split) continue;
            split->piped = i > 0;
            out.commands->push_back(std::move(*split));
        }
    }
    return out;
}

std::expected<std::vector<PowerShellCommand>, std::string> parse_powershell(std::string_view command) {
    return parse_powershell_checked(command).commands;
}

std::optional<std::string> classify_powershell_command(std::string_view original) {
    return classify_powershell_command(original, current_command_site());
}

std::optional<std::string> classify_powershell_command(std::string_view original, const CommandSite& site) {
    // Read as PowerShell's tokenizer reads it: look-alike dashes and quotes, escaped path characters.
    const std::string normalized = normalize_powershell_text(original);
    const std::string_view command = normalized;
    const std::string_view lead = util::trim_white_space(command);
    if (lead.starts_with('$') && command.find('=') != std::string_view::npos)
        return "PowerShell assignment requires review";
    // Each redirect on its own: one to $null passes, any other needs review.
    if (!every_redirect_is_null_sink(command)) return std::string(kOutputRedirection);

    auto parsed = parse_powershell_checked(command);
    if (!parsed.commands) return fmt::format("PowerShell parse failed: {}", parsed.commands.error());
    if (parsed.refusal) return parsed.refusal;
    if (auto reason = provider_variable_reason(command)) return reason;

    PathLookups lookups;
    TreeWalks trees;
    StageOutput previous;
    std::string previous_name;

    for (auto cmd : *parsed.commands) {
        StageOutput output;
        const StageOutput* input = cmd.piped ? &previous : nullptr;
        cmd.arguments = without_redirections(cmd.arguments);
        if (cmd.dynamic) return "dynamic PowerShell command requires review";
        const std::string canonical = powershell_canonical_cmdlet(cmd.name);
        if (iequal_any(canonical, kBlockedCmdlets)) return fmt::format("{} requires review", canonical);
        std::vector<std::string> lower;
        for (const auto& arg : cmd.arguments) lower.push_back(util::ascii_lower(arg));
        auto has = [&](std::string_view word) { return std::find(lower.begin(), lower.end(), word) != lower.end(); };
        if (iequal_any(cmd.name, kNestedHosts)) {
            const bool encoded = std::any_of(lower.begin(), lower.end(), [](const std::string& a) {
                return a.starts_with("-enc") || a == "-e" || a == "bypass" || a == "-encodedcommand" ||
                       a == "-executionpolicy";
            });
            return encoded ? "nested PowerShell encoded or bypass command requires review"
                           : "nested PowerShell process requires review";
        }
        if (util::ascii_iequal(canonical, "remove-item") && has("-recurse") && has("-force"))
            return "Remove-Item -Recurse -Force requires review";
        if (util::ascii_iequal(canonical, "start-process"))
            for (std::size_t i = 0; i + 1 < lower.size(); ++i)
                if (lower[i] == "-verb" && lower[i + 1] == "runas") return "Start-Process -Verb RunAs requires review";
        if (has("$profile")) return "PowerShell profile writes require review";
        if (is_native_program(cmd.name)) {
            if (auto reason = native_reason(cmd, site)) return reason;
            output.text = true;
        } else {
            if (!is_read_only_cmdlet(cmd)) return fmt::format("{} is not provably read-only", canonical);
            if (auto reason = splat_reason(cmd.arguments, cmd.splats)) return reason;
            if (auto reason = remote_reason(cmd.name, canonical, cmd.arguments, lower)) return reason;
            if (auto reason = read_reason(cmd, canonical, input, previous_name, site, lookups, trees, output))
                return reason;
        }
        previous = std::move(output);
        previous_name = std::move(cmd.name);
    }
    return std::nullopt;
}

}  // namespace orvik::bash_security
