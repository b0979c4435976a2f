// project_programs: each command's program along its PATH, judged as orvik's own lookups judge it, and git's index.
#include "shell_tools/project_programs.hpp"


#include "bash_security/analyzer.hpp"
#include "places/tracked_files.hpp"
#include "platform/program_lookup.hpp"
#include "shell_tools/shell_run.hpp"
#include "util/real_path.hpp"

namespace orvik::shell_tools {

namespace fs = std::filesystem;

namespace {

// Whether the index of the work tree holding `file` tracks it, as found or by its real path;
// an index that cannot be read counts as one that does.
bool is_tracked(const fs::path& file) {
    std::error_code ec;
    const auto real = fs::canonical(file, ec);
    for (const fs::path& form : {fs::path(util::lexically_normal(file.native())), ec ? file : real})
        if (places::index_holds(form.native()).value_or(true)) return true;
    return false;
}

}  // namespace

std::optional<ProjectProgram> project_program(std::string_view name, const tool::ToolContext& context) {
    if (name.find('/') != std::string_view::npos) return std::nullopt;  // a path is shown as it is
    std::optional<std::string> path;
    if (auto it = context.env.find("PATH"); it != context.env.end()) path = it->second;
    const auto found = platform::find_program(name, path);
    if (!found) return std::nullopt;
    const platform::ProgramSearch search{.path = path,
                                         .project_root = project_root_of(context),
                                         .homes = bash_security::command_site(context.cwd, context.env).homes};
    // The lookup that skips the repository's folders finds another file only when this one lies in them.
    if (platform::find_program_outside(name, search) == found) return std::nullopt;
    return ProjectProgram{std::string(name), *found, is_tracked(*found)};
}

std::vector<ProjectProgram> project_programs(std::string_view command, const tool::ToolContext& context) {
    std::vector<ProjectProgram> out;
    for (const auto& name : bash_security::bash_program_names(command))
        if (auto program = project_program(name, context)) out.push_back(std::move(*program));
    return out;
}

std::string project_programs_text(const std::vector<ProjectProgram>& programs) {
    std::string text;
    for (const auto& program : programs)
        text += (text.empty() ? "" : "; ") +
                ("`" + program.name + "` here is " + program.file.native() + ", a program of the project");
    return text;
}

}  // namespace orvik::shell_tools
