// The submodule look of a text's git commands: each shell's words, one judge.
#include "bash_security/git_submodule_look.hpp"

#include "bash_security/analyzer.hpp"
#include "bash_security/powershell.hpp"
#include "bash_security/powershell_words.hpp"
#include "bash_security/rule_support.hpp"
#include "util/ascii.hpp"

namespace orvik::bash_security {

namespace {

void judge_git_arguments(GitSubmoduleLook& look, rules::Arguments arguments) {
    look.shows_changes |= rules::git_shows_submodule_changes(arguments);
    look.describes_work_tree |= rules::git_describes_work_tree(arguments);
}

// A PowerShell command name that starts git: Windows also finds git.exe or git.cmd for "git".
bool names_git_program(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    const std::string base = util::ascii_lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
    return base == "git" || base.starts_with("git.");
}

}  // namespace

GitSubmoduleLook bash_git_submodule_look(std::string_view command) {
    GitSubmoduleLook look;
    auto checked = check_bash_syntax(command);
    // A text the syntax checks refuse is asked about by the analysis.
    const auto* commands = std::get_if<SyntaxCheckResult::Commands>(&checked.kind);
    if (!commands) return look;
    for (const auto& c : commands->commands)
        if (!c.words.empty() && c.words.front() == "git") judge_git_arguments(look, c.arguments);
    return look;
}

GitSubmoduleLook powershell_git_submodule_look(std::string_view command) {
    GitSubmoduleLook look;
    const auto commands = read_powershell_words(command);
    if (!commands) {
        look.words_unknown = powershell_text_names_git(command);
        return look;
    }
    for (const auto& c : *commands) {
        if (c.known && names_git_program(c.name)) {
            std::vector<Argument> arguments;
            for (const auto& word : c.arguments) arguments.push_back({.value = word});
            judge_git_arguments(look, arguments);
        } else if (!(c.known && is_read_only_cmdlet({.name = c.name}))) {
            // Start-Process, cmd /c, a dynamic name: git's words are not these.
            look.words_unknown |= powershell_text_names_git(c.text);
        }
    }
    return look;
}

}  // namespace orvik::bash_security
