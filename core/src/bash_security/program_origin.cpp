// project_program_reason: the program search of the child, then where the file really lies.
#include "bash_security/program_origin.hpp"

#include "platform/program_lookup.hpp"
#include "util/real_path.hpp"

namespace orvik::bash_security {

namespace fs = std::filesystem;

namespace {

std::string real_form(const fs::path& path) {
    std::error_code ec;
    const auto real = fs::weakly_canonical(path, ec);
    return util::lexically_normal(ec ? path.native() : real.native());
}

bool in_project(std::string_view path, const CommandSite& site) {
    return util::is_within(path, site.real_cwd) || util::is_within(path, site.cwd);
}

}  // namespace

std::optional<std::string> project_program_reason(std::string_view name, const CommandSite& site) {
    const auto path = site.variable("PATH");
    const auto found = platform::find_program(name, path ? std::optional<std::string_view>(*path) : std::nullopt);
    if (!found || !in_project(real_form(*found), site)) return std::nullopt;
    const std::string folder = util::lexically_normal(found->parent_path().native());
    const std::string real_folder = real_form(found->parent_path());
    for (const std::string& home : site.homes) {
        if (home == "/" || !in_project(home, site)) continue;
        if (util::is_within(folder, home) || util::is_within(real_folder, home)) return std::nullopt;
    }
    return "runs a program from the project";
}

}  // namespace orvik::bash_security
