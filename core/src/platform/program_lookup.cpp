// The program search: absolute PATH folders only, the default when PATH is unset.
#include "platform/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/real_path.hpp"

namespace orvik::platform {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> absolute_folders(std::string_view path) {
    std::vector<std::string_view> folders;
    for (;;) {
        const auto colon = std::min(path.find(':'), path.size());
        if (const auto folder = path.substr(0, colon); folder.starts_with('/')) folders.push_back(folder);
        if (colon == path.size()) return folders;
        path.remove_prefix(colon + 1);
    }
}

bool is_runnable(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The real, normalised form of an absolute path; nullopt when it cannot be found.
std::optional<std::string> real_form(const fs::path& path) {
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    return real.lexically_normal().native();
}

}  // namespace

std::string clean_search_path(std::optional<std::string_view> path) {
    if (!path) return std::string(kDefaultSearchPath);
    std::string out;
    for (auto folder : absolute_folders(*path)) {
        if (!out.empty()) out += ':';
        out += folder;
    }
    return out;
}

std::optional<std::string> own_search_path() {
    if (const char* path = std::getenv("PATH")) return std::string(path);
    return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view name, std::optional<std::string_view> path, const fs::path& cwd) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        const fs::path named{std::string(name)};
        return named.is_absolute() || cwd.empty() ? named : cwd / named;
    }
    return find_program_outside(name, path, {});
}

std::optional<fs::path> find_program_outside(std::string_view name, std::optional<std::string_view> path,
                                             std::span<const fs::path> projects) {
    if (!is_plain_name(name)) return std::nullopt;
    std::vector<std::string> roots;
    for (const auto& project : projects)
        // A project at "/" would hold every program: it keeps none apart.
        if (auto real = real_form(project); real && *real != "/") roots.push_back(std::move(*real));
    for (auto folder : absolute_folders(path.value_or(kDefaultSearchPath))) {
        std::string candidate = std::string(folder) + "/" + std::string(name);
        if (!is_runnable(candidate)) continue;
        if (!roots.empty()) {
            const auto real = real_form(candidate);
            if (!real) continue;
            bool inside = false;
            for (const auto& root : roots) inside = inside || util::is_within(*real, root);
            if (inside) continue;
        }
        return fs::path(std::move(candidate));
    }
    return std::nullopt;
}

bool is_kept_outside_project(std::string_view name) { return name == "git" || name == "bwrap"; }

std::optional<fs::path> find_child_program(std::string_view name, const EnvMap& env, const std::optional<fs::path>& cwd) {
    const auto path = env.find("PATH");
    const std::optional<std::string_view> search =
        path == env.end() ? std::nullopt : std::optional<std::string_view>(path->second);
    if (!is_kept_outside_project(name)) return find_program(name, search);
    std::error_code ec;
    const fs::path projects[] = {cwd ? fs::absolute(*cwd, ec) : fs::current_path(ec)};
    return find_program_outside(name, search, ec ? std::span<const fs::path>{} : projects);
}

}  // namespace orvik::platform
