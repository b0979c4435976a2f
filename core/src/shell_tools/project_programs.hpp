// The programs an approved command would take from the repository: what its question and its result name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.hpp"

namespace orvik::shell_tools {

// A program of a command's text that its PATH finds in a folder the repository controls.
struct ProjectProgram {
    std::string name;
    std::filesystem::path file;  // as found along PATH
    // git tracks it (the repository ships it), or the index that would say cannot be read.
    bool tracked = false;
};

// The programs of the simple commands of a Bash text (bash_security::bash_program_names) that
// resolve along the context's PATH to a file inside places::session_repository_folders of its project.
std::vector<ProjectProgram> project_programs(std::string_view command, const tool::ToolContext& context);
// The program `name` resolves to along the context's PATH, when that is one of the project's.
std::optional<ProjectProgram> project_program(std::string_view name, const tool::ToolContext& context);

// "`git` here is <file>, a program of the project", for each, joined by "; ".
std::string project_programs_text(const std::vector<ProjectProgram>& programs);

}  // namespace orvik::shell_tools
