// Finding the files a trusted component runs.
#include "trust/program_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <iterator>

#include "util/ascii.hpp"
#include "util/owned_dir.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr int kMaxDepth = 32;

bool has_parent_step(const fs::path& path) {
    return std::ranges::any_of(path, [](const fs::path& name) { return name == ".."; });
}

bool is_inside(const fs::path& root, const fs::path& path) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

bool reads_as_path(std::string_view word) {
    if (word.find_first_of(" \t\n\r") != std::string_view::npos) return false;
    return word.find('/') != std::string_view::npos || word.find('.', 1) != std::string_view::npos;
}

// Extensions of scripts an interpreter runs and of binaries a loader maps.
bool has_program_extension(std::string_view name) {
    static constexpr std::string_view kExtensions[] = {
        ".py",  ".pyw", ".js",  ".mjs",  ".cjs", ".ts",  ".mts", ".cts",  ".jsx",   ".tsx", ".sh",
        ".bash", ".zsh", ".fish", ".ps1", ".psm1", ".rb", ".pl",  ".pm",  ".php",   ".lua", ".tcl",
        ".r",   ".awk", ".jar", ".exe",  ".bat", ".cmd", ".wasm", ".node", ".so", ".dylib", ".dll"};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto ext = name.substr(dot);
    return std::ranges::any_of(kExtensions, [&](std::string_view known) { return util::ascii_iequal(ext, known); });
}

bool is_runtime_cache(std::string_view dir_name, std::string_view name) {
    if (name == "__pycache__" || name == ".git" || name == "logs" || name == "log") return true;
    return name == ".cache" && dir_name == "node_modules";
}

// The folder open as `dir_fd`, whose path is `dir`: its entries are looked at
// from the open folder, and a sub-folder is opened from it without following a link.
void walk(int dir_fd, const std::string& dir, std::string_view dir_name, int depth, std::vector<fs::path>& out) {
    if (depth > kMaxDepth) return;
    auto entries = util::read_fresh_dir_entries(dir_fd);
    if (!entries) return;
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + '/';
    for (const auto& entry : *entries) {
        if (entry.kind == util::EntryKind::Directory) {
            // Linked folders are not followed: a loop, or a folder far outside, would be walked.
            if (is_runtime_cache(dir_name, entry.name)) continue;
            if (auto sub = util::open_subdir_at(dir_fd, entry.name))
                walk(sub->get(), prefix + entry.name, entry.name, depth + 1, out);
            continue;
        }
        if (entry.kind != util::EntryKind::Regular && entry.kind != util::EntryKind::Link) continue;
        if (entry.name.ends_with(".log") || entry.name.ends_with(".pyc")) continue;
        const bool by_name = has_program_extension(entry.name);
        if (by_name && entry.kind == util::EntryKind::Regular) {
            out.emplace_back(prefix + entry.name);
            continue;
        }
        struct stat st {};
        if (util::sys::fstatat(dir_fd, entry.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
            (by_name || (st.st_mode & 0111) != 0))
            out.emplace_back(prefix + entry.name);
    }
}

}  // namespace

std::vector<fs::path> named_program_files(const fs::path& project_root, std::span<const fs::path> bases,
                                          std::string_view command, std::span<const std::string> args) {
    std::vector<fs::path> out;
    const fs::path root = project_root.lexically_normal();
    std::optional<fs::path> real_root;
    const auto consider = [&](std::string_view word) {
        if (word.empty() || word.starts_with('-') || word.find('\0') != std::string_view::npos) return;
        const fs::path named(word);
        // A ".." after a link leaves the folder the text names: such a name is judged
        // where the kernel takes it, against the root's real path. One that cannot be
        // resolved is covered as written.
        std::vector<std::pair<fs::path, bool>> candidates;  // the path, and whether it is inside
        const auto add = [&](const fs::path& path) {
            if (!has_parent_step(path)) {
                auto plain = path.lexically_normal();
                const bool inside = is_inside(root, plain);
                candidates.emplace_back(std::move(plain), inside);
                return;
            }
            std::error_code ec;
            auto real = fs::weakly_canonical(path, ec);
            if (ec) {
                candidates.emplace_back(path.lexically_normal(), true);
                return;
            }
            if (!real_root) {
                auto resolved = fs::weakly_canonical(root, ec);
                real_root = ec ? root : resolved;
            }
            const bool inside = is_inside(*real_root, real);
            candidates.emplace_back(std::move(real), inside);
        };
        if (named.is_absolute()) {
            add(named);
        } else {
            for (const auto& base : bases) add(base / named);
        }
        for (const auto& [path, inside] : candidates) {
            if (!inside) continue;
            struct stat st {};
            const bool exists = util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0;
            if ((exists && S_ISREG(st.st_mode)) || (!exists && errno == ENOENT && reads_as_path(word)))
                out.push_back(path);
        }
    };
    consider(command);
    for (const auto& arg : args) consider(arg);
    return out;
}

std::vector<fs::path> plugin_program_files(const fs::path& plugin_root) {
    std::vector<fs::path> out;
    // The root as named, a link to it followed; below it, nothing is followed.
    if (auto root = util::open_owned_dir(plugin_root, {}, false))
        walk(root->get(), plugin_root.native(), plugin_root.filename().native(), 0, out);
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

}  // namespace orvik::trust
