// collect_simple_commands: statements, pipelines and lists down to simple commands, with their redirects,
// leading assignments and the literal values of their arguments.
#include "bash_security/simple_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace orvik::bash_security {

namespace {

constexpr std::string_view kDisallowed = "contains disallowed construct: {}";

// Built one character at a time, remembering which characters were quoted, so
// that an unquoted brace group can be told from a quoted one.
struct LiteralBuilder {
    std::string value;
    std::string quoted;  // one '1' or '0' per byte of value
    bool unresolved = false;

    void add(char c, bool is_quoted) {
        value.push_back(c);
        quoted.push_back(is_quoted ? '1' : '0');
    }
    void add_quoted(std::string_view text) {
        for (char c : text) add(c, true);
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
};

void add_piece(LiteralBuilder& builder, const SyntaxNode& node) {
    if (node.kind == "word" || node.kind == "number") {
        builder.add_unquoted_word(node.text);
    } else if (node.kind == "raw_string" && node.text.size() >= 2) {
        builder.add_quoted(std::string_view(node.text).substr(1, node.text.size() - 2));
    } else if (node.kind == "string" && node.text.size() >= 2) {
        for (const auto& child : node.children)
            if (child.named && child.kind != "string_content") builder.unresolved = true;
        builder.add_double_quoted(std::string_view(node.text).substr(1, node.text.size() - 2));
    } else if (node.kind == "concatenation") {
        for (const auto& child : node.children) add_piece(builder, child);
    } else {
        builder.unresolved = true;  // an expansion, or a form without a literal value
    }
}

Argument literal_argument(const SyntaxNode& node) {
    if (node.kind == "simple_expansion") return Argument{node.text, true, false};
    LiteralBuilder builder;
    add_piece(builder, node);
    if (builder.unresolved || builder.has_brace_group()) return Argument{node.text, false, true};
    return Argument{std::move(builder.value), false, false};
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

class Walker {
public:
    CollectedCommands result;
    std::vector<std::string> assigned;  // names the assignment statements of the text set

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
                out.assignments.push_back(assigned_name(child));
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
        if (auto reason = assignment_reason(name)) refuse(std::move(*reason));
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

constexpr std::array<std::string_view, 29> kLoaderNames = {
    "PATH",     "BASH_ENV",      "ENV",          "IFS",      "PAGER",    "MANPAGER",
    "LESS",     "LESSOPEN",      "LESSCLOSE",    "EDITOR",   "VISUAL",   "PYTHONPATH",
    "PYTHONSTARTUP", "NODE_OPTIONS", "PERL5OPT", "PERL5LIB", "RUBYOPT", "RIPGREP_CONFIG_PATH",
    "HOME",     "XDG_CONFIG_HOME", "GCONV_PATH", "LOCPATH",  "MAGIC",    "LESSKEY",
    "LESSKEYIN", "NLSPATH",      "TERMINFO",     "TERMINFO_DIRS", "TERMCAP",
};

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

std::optional<std::string> assignment_reason(std::string_view name, std::string_view program) {
    const bool loader = name.find('[') != std::string_view::npos || name.starts_with("LD_") ||
                        name.starts_with("DYLD_") || name.starts_with("GIT_") || name.ends_with("_PAGER") ||
                        std::find(kLoaderNames.begin(), kLoaderNames.end(), name) != kLoaderNames.end();
    if (loader) return fmt::format("assignment to `{}` can change what programs run or load", name);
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
    for (auto& command : walker.result.commands)
        command.assignments.insert(command.assignments.end(), walker.assigned.begin(), walker.assigned.end());
    for (auto& command : walker.result.commands)
        for (auto& argument : command.arguments)
            if (argument.opaque && value_may_come_from_text(std::string_view(argument.value).substr(1), walker.assigned)) {
                argument.opaque = false;
                argument.unresolved = true;
            }
    return std::move(walker.result);
}

}  // namespace orvik::bash_security
