// collect_simple_commands: statements, pipelines and lists down to simple commands, with their redirects,
// leading assignments and the literal values of their arguments.
#include "bash_security/simple_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bash_security/text_checks.hpp"

namespace orvik::bash_security {

namespace {

constexpr std::string_view kDisallowed = "contains disallowed construct: {}";

// Built one character at a time, remembering which characters were quoted, so
// that an unquoted brace group can be told from a quoted one.
struct LiteralBuilder {
    std::string value;
    std::string quoted;  // one '1' or '0' per byte of value
    bool unresolved = false;
    std::vector<ArgumentPiece> pieces;

    void add(char c, bool is_quoted) {
        value.push_back(c);
        quoted.push_back(is_quoted ? '1' : '0');
        if (pieces.empty() || pieces.back().kind != ArgumentPiece::Kind::Text || pieces.back().quoted != is_quoted)
            pieces.push_back({ArgumentPiece::Kind::Text, {}, is_quoted});
        pieces.back().text.push_back(c);
    }
    void add_quoted(std::string_view text) {
        for (char c : text) add(c, true);
    }
    void add_expansion(const SyntaxNode& node, bool is_quoted) {
        unresolved = true;
        if (node.kind == "simple_expansion" && node.text.size() >= 2)
            pieces.push_back({ArgumentPiece::Kind::Variable, node.text.substr(1), is_quoted});
        else
            pieces.push_back({ArgumentPiece::Kind::Unknown, node.text, is_quoted});
    }

    // Unquoted text: a backslash quotes the next character; backslash-newline vanishes.
    void add_unquoted_word(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
                if (text[i] != '\n') add(text[i], true);
            } else {
                add(text[i], false);
            }
        }
    }

    // Inside double quotes a backslash only escapes $ ` " \ and newline.
    void add_double_quoted(std::string_view inner) {
        for (std::size_t i = 0; i < inner.size(); ++i) {
            const char c = inner[i];
            if (c == '\\' && i + 1 < inner.size()) {
                const char next = inner[i + 1];
                if (next == '$' || next == '`' || next == '"' || next == '\\' || next == '\n') {
                    ++i;
                    if (next != '\n') add(next, true);
                    continue;
                }
            }
            add(c, true);
        }
    }

    // A double-quoted string: the text between its expansions, which the
    // grammar's content tokens do not fully cover, comes from the source.
    void add_string(const SyntaxNode& node) {
        const std::string_view text = node.text;
        std::size_t pos = 1;
        for (const auto& child : node.children) {
            if (!child.named || child.kind == "string_content") continue;
            const std::size_t begin = std::clamp<std::size_t>(child.start_byte - node.start_byte, pos, text.size() - 1);
            add_double_quoted(text.substr(pos, begin - pos));
            add_expansion(child, true);
            pos = std::clamp<std::size_t>(child.end_byte - node.start_byte, begin, text.size() - 1);
        }
        add_double_quoted(text.substr(pos, text.size() - 1 - pos));
    }

    // A brace group Bash would expand: unquoted braces around an unquoted comma or "..".
    bool has_brace_group() const {
        int depth = 0;
        bool expands = false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (quoted[i] == '1') continue;
            const char c = value[i];
            if (c == '{') {
                ++depth;
            } else if (c == '}' && depth > 0) {
                if (expands) return true;
                --depth;
            } else if (depth > 0 && c == ',') {
                expands = true;
            } else if (depth > 0 && c == '.' && i + 1 < value.size() && value[i + 1] == '.' && quoted[i + 1] == '0') {
                expands = true;
            }
        }
        return false;
    }

    // Bash expands an unquoted "~" at the start of a word, and after the "="
    // of a word that reads as an assignment.
    std::size_t tilde_at() const {
        if (!value.empty() && value[0] == '~' && quoted[0] == '0') return 0;
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 >= value.size() || value[eq + 1] != '~' ||
            quoted[eq + 1] != '0')
            return std::string::npos;
        return is_identifier(std::string_view(value).substr(0, eq)) ? eq + 1 : std::string::npos;
    }
};

void add_piece(LiteralBuilder& builder, const SyntaxNode& node) {
    if (node.kind == "word" || node.kind == "number") {
        builder.add_unquoted_word(node.text);
    } else if (node.kind == "raw_string" && node.text.size() >= 2) {
        builder.add_quoted(std::string_view(node.text).substr(1, node.text.size() - 2));
    } else if (node.kind == "string" && node.text.size() >= 2) {
        builder.add_string(node);
    } else if (node.kind == "concatenation") {
        for (const auto& child : node.children) add_piece(builder, child);
    } else {
        builder.add_expansion(node, false);  // an expansion, or a form without a literal value
    }
}

// A word that is one plain "$NAME" in double quotes: one word whatever the value holds.
const SyntaxNode* quoted_expansion(const SyntaxNode& node) {
    if (node.kind != "string") return nullptr;
    const SyntaxNode* inner = nullptr;
    for (const auto& child : node.children) {
        if (!child.named) continue;
        if (inner || child.kind != "simple_expansion") return nullptr;
        inner = &child;
    }
    return inner && node.text == "\"" + inner->text + "\"" ? inner : nullptr;
}

Argument literal_argument(const SyntaxNode& node) {
    if (node.kind == "simple_expansion")
        return Argument{node.text, true, false, {{ArgumentPiece::Kind::Variable, node.text.substr(1), false}}};
    // Quoted, it is no less literal than bare: split and glob cannot touch it.
    if (const SyntaxNode* inner = quoted_expansion(node))
        return Argument{inner->text, true, false, {{ArgumentPiece::Kind::Variable, inner->text.substr(1), true}}};
    LiteralBuilder builder;
    add_piece(builder, node);
    const std::size_t tilde = builder.tilde_at();
    if (builder.unresolved || builder.has_brace_group()) {
        if (!builder.unresolved) builder.pieces = {{ArgumentPiece::Kind::Unknown, node.text, false}};
        return Argument{node.text, false, true, std::move(builder.pieces), tilde};
    }
    return Argument{std::move(builder.value), false, false, {}, tilde};
}

bool is_word_kind(std::string_view kind) {
    return kind == "word" || kind == "string" || kind == "raw_string" || kind == "number";
}

// The name of a variable_assignment node: its variable_name or subscript child as written.
std::string assigned_name(const SyntaxNode& assignment) {
    for (const auto& child : assignment.children)
        if (child.named) return child.text;
    return assignment.text;
}

// The value a variable_assignment node gives, when it is literal.
std::optional<std::string> assigned_value(const SyntaxNode& assignment) {
    std::optional<std::string> value = std::string();
    bool after_equals = false;
    for (const auto& child : assignment.children) {
        if (!after_equals) {
            after_equals = child.kind == "=" || child.kind == "+=";
            if (child.kind == "+=") value.reset();  // appends to a value the text does not show
            continue;
        }
        Argument literal = literal_argument(child);
        if (literal.opaque || literal.unresolved || literal.tilde_at != std::string::npos) value.reset();
        if (value) *value += literal.value;
    }
    return value;
}

class Walker {
public:
    CollectedCommands result;
    std::vector<std::string> assigned;  // names the assignment statements of the text set
    std::vector<std::pair<std::string, std::optional<std::string>>> values;  // and the values, when literal

    void statement(const SyntaxNode& node, const std::vector<Redirect>& inherited) {
        const auto& kind = node.kind;
        if (kind == "program" || kind == "list" || kind == "pipeline" || kind == "subshell") {
            statement_list(node, inherited);
        } else if (kind == "redirected_statement") {
            redirected_statement(node);
        } else if (kind == "command") {
            command(node, inherited);
        } else if (kind == "declaration_command") {
            declaration(node, inherited);
        } else if (kind == "variable_assignment") {
            top_level_assignment(node);
        } else if (kind == "variable_assignments") {
            for (const auto& child : node.children)
                if (child.kind == "variable_assignment") top_level_assignment(child);
        } else {
            // Negated commands, c-style loops, unset and whatever else the
            // grammar adds: nothing here can vouch for what they run.
            refuse(fmt::format(kDisallowed, kind));
        }
    }

private:
    void statement_list(const SyntaxNode& node, const std::vector<Redirect>& inherited) {
        for (const auto& child : node.children) {
            if (result.refusal) return;
            if (!child.named || child.kind == "comment") continue;
            statement(child, inherited);
        }
    }

    void refuse(std::string reason) {
        if (!result.refusal) result.refusal = std::move(reason);
    }

    void redirected_statement(const SyntaxNode& node) {
        std::vector<Redirect> redirects;
        for (const auto& child : node.children)
            if (child.kind == "file_redirect")
                if (auto redirect = extract_redirect(child)) redirects.push_back(std::move(*redirect));
        const std::size_t before = result.commands.size();
        for (const auto& child : node.children) {
            if (!child.named || child.kind == "file_redirect") continue;
            if (child.kind == "command" || child.kind == "declaration_command" || child.kind == "pipeline" ||
                child.kind == "list")
                statement(child, redirects);
            else
                refuse(fmt::format(kDisallowed, child.kind));
        }
        if (result.commands.size() == before) refuse_commandless(redirects, node.kind);
    }

    // A redirect with no command still opens, creates or truncates its file.
    void refuse_commandless(const std::vector<Redirect>& redirects, std::string_view kind) {
        if (auto reason = check_redirects(redirects))
            refuse(std::move(*reason));
        else
            refuse(fmt::format(kDisallowed, kind));
    }

    void command(const SyntaxNode& node, const std::vector<Redirect>& inherited) {
        SimpleCommand out;
        bool named = false;
        for (const auto& child : node.children) {
            if (child.kind == "variable_assignment") {
                out.assignments.emplace_back(assigned_name(child), assigned_value(child));
            } else if (child.kind == "file_redirect") {
                if (auto redirect = extract_redirect(child)) out.redirects.push_back(std::move(*redirect));
            } else if (child.kind == "command_name") {
                out.words.emplace_back(strip_matching_quotes(child.text));
                named = true;
            } else if (named && child.named) {
                if (is_word_kind(child.kind)) out.words.emplace_back(strip_matching_quotes(child.text));
                out.arguments.push_back(literal_argument(child));
            } else if (named) {
                // A token the grammar leaves bare ("$", "==") is still a literal
                // argument: "uniq f $" writes to a file named $.
                out.arguments.push_back(Argument{child.text, false, false});
            }
        }
        if (out.words.empty()) {
            if (!out.redirects.empty()) refuse_commandless(out.redirects, node.kind);
            return;
        }
        out.redirects.insert(out.redirects.end(), inherited.begin(), inherited.end());
        result.commands.push_back(std::move(out));
    }

    void declaration(const SyntaxNode& node, const std::vector<Redirect>& inherited) {
        if (node.children.empty()) return;
        SimpleCommand out;
        out.words.push_back(node.children.front().text);
        out.redirects = inherited;
        result.commands.push_back(std::move(out));
    }

    void top_level_assignment(const SyntaxNode& node) {
        std::string name = assigned_name(node);
        std::optional<std::string> value = assigned_value(node);
        if (auto reason = assignment_reason(name, value)) refuse(std::move(*reason));
        values.emplace_back(name, std::move(value));
        assigned.push_back(std::move(name));
    }
};

// A whole-word "$NAME" is trusted to hold what the user's environment holds.
// That fails when the text itself sets NAME, and for the variables in which
// Bash keeps the command text ("find -name $BASH_EXECUTION_STRING ...").
bool value_may_come_from_text(std::string_view name, const std::vector<std::string>& assigned) {
    if (name.starts_with("BASH") || name == "_") return true;
    return std::find(assigned.begin(), assigned.end(), name) != assigned.end();
}

constexpr std::array<std::string_view, 31> kLoaderNames = {
    "EXECIGNORE",  // Bash skips the programs it matches on its PATH search
    "PATH",     "BASH_ENV",      "ENV",          "IFS",      "PAGER",    "MANPAGER",
    "LESS",     "LESSOPEN",      "LESSCLOSE",    "EDITOR",   "VISUAL",   "PYTHONPATH",
    "PYTHONSTARTUP", "NODE_OPTIONS", "PERL5OPT", "PERL5LIB", "RUBYOPT", "RIPGREP_CONFIG_PATH",
    "HOME",     "XDG_CONFIG_HOME", "GCONV_PATH", "LOCPATH",  "MAGIC",    "LESSKEY",
    "LESSKEYIN", "NLSPATH",      "TEXTDOMAINDIR", "TERMINFO", "TERMINFO_DIRS", "TERMCAP",
};

// A locale or catalog name holding '/' is read by glibc as a path: its
// message catalogs (printf formats among them) then come from there.
bool names_locale(std::string_view name) { return name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_"); }

constexpr std::array<std::string_view, 3> kShellStartNames = {"SHELLOPTS", "BASHOPTS", "PS4"};

// What each allow-listed program reads from its environment to find files,
// programs or command lines (the ENVIRONMENT sections of their manuals on
// this machine): whole families by prefix, single names beside them.
struct ProgramEnvironment {
    std::string_view program;
    std::initializer_list<std::string_view> prefixes;
    std::initializer_list<std::string_view> names;
};

const ProgramEnvironment kProgramEnvironments[] = {
    // less: LESSOPEN, LESSKEY*, LESSKEYIN*, LESSKEY_CONTENT, LESSHISTFILE, LESSEDIT, LESSGLOBALTAGS, LESSSECURE...
    {"less", {"LESS"}, {"MORE", "SHELL", "HOMEDRIVE", "HOMEPATH", "XDG_DATA_HOME", "XDG_STATE_HOME"}},
    // git: GIT_DIR, GIT_CONFIG_*, GIT_EXEC_PATH, GIT_SSH_COMMAND, GIT_EXTERNAL_DIFF, GIT_TRACE* (files)...
    {"git", {"GIT_"}, {"SSH_ASKPASS", "LV"}},
    {"rg", {"RIPGREP_"}, {}},
    // GREP_OPTIONS once carried options (-f FILE among them); GREP_COLOR(S) sit in the same family.
    {"grep", {"GREP_"}, {}},
    {"egrep", {"GREP_"}, {}},
    {"fgrep", {"GREP_"}, {}},
    // sort writes its temporary files under TMPDIR.
    {"sort", {}, {"TMPDIR"}},
};

}  // namespace

bool is_shell_start_variable(std::string_view name) {
    return std::find(kShellStartNames.begin(), kShellStartNames.end(), name) != kShellStartNames.end();
}

std::optional<std::string> assignment_reason(std::string_view name, const std::optional<std::string>& value,
                                             AssignmentTarget target) {
    const bool loader = name.find('[') != std::string_view::npos || name.starts_with("LD_") ||
                        name.starts_with("DYLD_") || name.starts_with("GIT_") || name.ends_with("_PAGER") ||
                        std::find(kLoaderNames.begin(), kLoaderNames.end(), name) != kLoaderNames.end() ||
                        (names_locale(name) && (!value || value->find('/') != std::string::npos));
    if (loader) return fmt::format("assignment to `{}` can change what programs run or load", name);
    const std::string_view program = target.program;
    // SHELLOPTS=xtrace with PS4='$(cmd)' runs cmd in every Bash the program starts.
    if (target.starts_shell && is_shell_start_variable(name))
        return fmt::format("assignment to `{}` can change what {} runs or reads", name, program);
    for (const auto& env : kProgramEnvironments) {
        if (program.empty() || env.program != program) continue;
        const bool read = std::any_of(env.prefixes.begin(), env.prefixes.end(),
                                      [&](std::string_view prefix) { return name.starts_with(prefix); }) ||
                          std::find(env.names.begin(), env.names.end(), name) != env.names.end();
        if (read) return fmt::format("assignment to `{}` can change what {} runs or reads", name, program);
    }
    return std::nullopt;
}

CollectedCommands collect_simple_commands(const SyntaxNode& root) {
    Walker walker;
    walker.statement(root, {});
    // A statement "NAME=value" changes what the command sees when NAME is
    // exported already, so the command's own rules judge these names too.
    for (auto& command : walker.result.commands) {
        command.assignments.insert(command.assignments.end(), walker.values.begin(), walker.values.end());
        command.set_variables = walker.values;
    }
    for (auto& command : walker.result.commands)
        for (auto& argument : command.arguments)
            if (argument.opaque && value_may_come_from_text(std::string_view(argument.value).substr(1), walker.assigned)) {
                argument.opaque = false;
                argument.unresolved = true;
            }
    return std::move(walker.result);
}

}  // namespace orvik::bash_security
