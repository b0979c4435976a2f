// The program search: absolute PATH folders only, the default when PATH is unset.
#include "platform/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/real_path.hpp"

namespace orvik::platform {

namespace fs = std::filesystem;

namespace {

// The views point into the caller's text and are valid only as long as it is. Empty and relative
// entries are dropped: "/usr/bin::lib:/bin" gives "/usr/bin" and "/bin".
std::vector<std::string_view> absolute_folders(std::string_view path) {
    std::vector<std::string_view> folders;
    for (;;) {
        // With no colon left this is the text's length, so the last entry is handled like the
        // others and the loop returns before stepping past the end.
        const auto colon = std::min(path.find(':'), path.size());
        if (const auto folder = path.substr(0, colon); folder.starts_with('/')) folders.push_back(folder);
        if (colon == path.size()) return folders;
        path.remove_prefix(colon + 1);
    }
}

// Links are followed, so a link to an executable file counts. The regular-file test is needed
// because folders usually carry the execute bit as well.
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
    // Resolves links in the part that exists and appends the rest, so a path with a missing tail
    // still gets a form; an error such as a loop of links gives nullopt.
    auto real = fs::weakly_canonical(path, ec);
    if (ec) return std::nullopt;
    return real.lexically_normal().native();
}

}  // namespace

std::string clean_search_path(std::optional<std::string_view> path) {
    // Only an unset PATH gets the default; one that is set without an absolute entry gives an
    // empty string.
    if (!path) return std::string(kDefaultSearchPath);
    std::string out;
    for (auto folder : absolute_folders(*path)) {
        if (!out.empty()) out += ':';
        out += folder;
    }
    return out;
}

std::optional<std::string> own_search_path() {
    // Copied at once, since a later change of the environment may invalidate the pointer. A PATH
    // that is set but empty gives an empty string, not nullopt.
    if (const char* path = std::getenv("PATH")) return std::string(path);
    return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view name, std::optional<std::string_view> path, const fs::path& cwd) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    // A path is returned without checking that the file exists or can run, and stays relative when
    // cwd is empty.
    if (name.find('/') != std::string_view::npos) {
        const fs::path named{std::string(name)};
        return named.is_absolute() || cwd.empty() ? named : cwd / named;
    }
    if (!is_plain_name(name)) return std::nullopt;
    for (auto folder : search_folders(path)) {
        std::string candidate = std::string(folder) + "/" + std::string(name);
        if (is_runnable(candidate)) return fs::path(std::move(candidate));
    }
    return std::nullopt;
}

namespace {

// The real path of a project root to keep apart; none for "/" (it would hold every program).
std::optional<std::string> kept_root(const fs::path& root) {
    if (root.empty()) return std::nullopt;
    auto real = real_form(root);
    if (!real || *real == "/") return std::nullopt;
    return real;
}

// Whether `real` (a real path) lies inside a kept root, where a home the root is or holds counts as outside.
bool is_inside(const std::string& path, const std::vector<std::string>& roots, const std::vector<std::string>& homes) {
    // One root that holds the path is enough, unless a home excuses it. With root and home both
    // "/home/u", "/home/u/bin" counts as outside; with root "/home/u/p" the home is not within the
    // root, so "/home/u/p/bin" is inside.
    for (const auto& root : roots) {
        if (!util::is_within(path, root)) continue;
        const bool under_home = std::any_of(homes.begin(), homes.end(), [&](const std::string& home) {
            return home != "/" && util::is_within(home, root) && util::is_within(path, home);
        });
        if (!under_home) return true;
    }
    return false;
}

std::optional<fs::path> find_outside(std::string_view name, std::optional<std::string_view> path,
                                     const std::vector<std::string>& roots, const std::vector<std::string>& homes) {
    // Without this a name with a slash could lead the candidate out of the folder being judged.
    if (!is_plain_name(name)) return std::nullopt;
    std::vector<std::string> real_homes;
    for (const auto& home : homes) {
        if (!home.starts_with('/')) continue;
        // Each absolute home is kept as spelled and, if different, by its real path, because
        // folders are judged in both forms below.
        real_homes.push_back(util::lexically_normal(home));
        if (auto real = real_form(home); real && *real != real_homes.back()) real_homes.push_back(std::move(*real));
    }
    for (auto folder : search_folders(path)) {
        std::string candidate = std::string(folder) + "/" + std::string(name);
        if (!is_runnable(candidate)) continue;
        // Without roots the first runnable file wins and no real paths are resolved.
        if (!roots.empty()) {
            // The folder by its real path, and the file by its own (a link in it may lead back in).
            const auto real_folder = real_form(fs::path(std::string(folder)));
            const auto real = real_form(candidate);
            // A candidate that cannot be resolved cannot be judged, so the search moves on to the
            // next folder.
            if (!real || !real_folder) continue;
            if (is_inside(util::lexically_normal(std::string(folder)), roots, real_homes) ||
                is_inside(*real_folder, roots, real_homes) || is_inside(*real, roots, real_homes))
                continue;
        }
        return fs::path(std::move(candidate));
    }
    return std::nullopt;
}

// Guards own_root below; the folder function is an atomic of its own and needs no lock.
std::mutex own_root_mutex;
std::optional<fs::path> own_root;
std::atomic<RepositoryFoldersOf> repository_folders_of{nullptr};

// `root` kept apart, and the folders its repository controls.
void add_kept(std::vector<std::string>& roots, const fs::path& root, const std::vector<std::string>& homes) {
    // Skips folders already listed, as happens when the child's folder and orvik's project are the
    // same.
    auto add = [&](std::string folder) {
        if (std::find(roots.begin(), roots.end(), folder) == roots.end()) roots.push_back(std::move(folder));
    };
    if (auto kept = kept_root(root)) add(std::move(*kept));
    // Loaded once, so the null test and the call use the same pointer. The function is asked even
    // when the root itself was not kept, as for "/".
    if (const auto folders_of = repository_folders_of.load())
        for (auto& folder : folders_of(root, homes)) add(std::move(folder));
}

}  // namespace

// The result views either the caller's text or the constant default, so the caller must keep its
// text alive while using it.
std::vector<std::string_view> search_folders(std::optional<std::string_view> path) {
    return absolute_folders(path.value_or(kDefaultSearchPath));
}

std::optional<fs::path> find_program_outside(std::string_view name, const ProgramSearch& search) {
    std::vector<std::string> roots;
    add_kept(roots, search.project_root, search.homes);
    return find_outside(name, search.path ? std::string_view(*search.path) : kDefaultSearchPath, roots, search.homes);
}

void set_own_project_root(const fs::path& root) {
    std::lock_guard lock(own_root_mutex);
    own_root = root;
}

// Returns a copy made under the lock, so a later set_own_project_root cannot change it in the
// caller's hands.
std::optional<fs::path> own_project_root() {
    std::lock_guard lock(own_root_mutex);
    return own_root;
}

void set_repository_folders_of(RepositoryFoldersOf folders_of) { repository_folders_of.store(folders_of); }

bool is_kept_outside_project(std::string_view name) { return name == "git" || name == "bwrap"; }

// Ordinary names take the plain search; the kept names collect roots from the child's folder and
// orvik's project, with the child's own HOME as the one home.
std::optional<fs::path> find_child_program(std::string_view name, const EnvMap& env, const std::optional<fs::path>& cwd) {
    const auto path = env.find("PATH");
    const std::optional<std::string_view> search =
        path == env.end() ? std::nullopt : std::optional<std::string_view>(path->second);
    if (!is_kept_outside_project(name)) return find_program(name, search);
    std::error_code ec;
    std::vector<std::string> roots;
    std::vector<std::string> homes;
    if (auto home = env.find("HOME"); home != env.end()) homes.push_back(home->second);
    // Read once, so both uses below see the same project even if another thread sets it in
    // between.
    const auto own = own_project_root();
    // orvik's own folder counts only until its project is known.
    if (const auto root = cwd ? fs::absolute(*cwd, ec) : own ? *own : fs::current_path(ec); !ec)
        add_kept(roots, root, homes);
    // Added even when cwd is given, so a child running elsewhere still cannot get these programs
    // from orvik's project; it also stands when the folder above could not be determined.
    if (own) add_kept(roots, *own, homes);
    return find_outside(name, search, roots, homes);
}

}  // namespace orvik::platform
