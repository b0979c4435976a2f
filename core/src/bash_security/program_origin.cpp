// project_program_reason and program_starts_shell: the program search of the child, then the file found.
#include "bash_security/program_origin.hpp"

#include <algorithm>
#include <array>

#include "places/exposure.hpp"
#include "platform/program_lookup.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"

namespace orvik::bash_security {

namespace fs = std::filesystem;

namespace {

// Resolves links in the part of the path that exists and keeps the rest, so a missing file is no
// error. If resolving fails, the path as given is normalised by its text alone.
std::string real_form(const fs::path& path) {
    std::error_code ec;
    const auto real = fs::weakly_canonical(path, ec);
    return util::lexically_normal(ec ? path.native() : real.native());
}

std::optional<fs::path> child_program(std::string_view name, const CommandSite& site) {
    const auto path = site.variable("PATH");
    return platform::find_program(name, path ? std::optional<std::string_view>(*path) : std::nullopt);
}

}  // namespace

std::optional<std::string> project_program_reason(std::string_view name, const CommandSite& site) {
    const auto found = child_program(name, site);
    if (!found || !places::in_project(real_form(*found), site)) return std::nullopt;
    // The search folder is tried both as written and with links resolved; lying under a home in
    // either form is enough.
    const std::string folder = util::lexically_normal(found->parent_path().native());
    const std::string real_folder = real_form(found->parent_path());
    for (const std::string& home : site.homes) {
        // A home of `/` would contain every folder and so exempt every program; a home outside the
        // project exempts nothing here.
        if (home == "/" || !places::in_project(home, site)) continue;
        if (util::is_within(folder, home) || util::is_within(real_folder, home)) return std::nullopt;
    }
    return "runs a program from the project";
}

bool program_starts_shell(std::string_view name, const CommandSite& site) {
    constexpr std::array<std::string_view, 8> kShells = {"bash", "sh", "dash", "ksh", "mksh", "zsh", "yash", "busybox"};
    const auto found = child_program(name, site);
    if (!found) return false;
    // The link's target decides: an `sh` that links to `dash` is matched as `dash`.
    const std::string real = fs::path(real_form(*found)).filename().native();
    if (std::find(kShells.begin(), kShells.end(), real) != kShells.end()) return true;
    const auto head = util::read_regular_file_head(*found, 2);
    // A file it cannot read is judged as one that could be a script.
    if (!head) return true;
    // The outer optional was handled above; an empty inner one leaves no bytes to compare and
    // counts as no script.
    return *head && (*head)->bytes == "#!";
}

}  // namespace orvik::bash_security
