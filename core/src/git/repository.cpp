// The upward walk to a repository's top and the readers of git's one-line pointer files.
#include "git/repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "util/ascii.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::git {
namespace {

constexpr std::uint64_t kPointerFileLimit = 64 * 1024;  // one path

// The link itself is examined, not its target, so a dangling link counts; any failed call, not
// just a missing entry, reads as absent.
bool has_entry(const fs::path& path) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Unlike has_entry, this follows links: a link to a folder matches S_IFDIR, and a dangling one
// matches nothing.
bool stat_is(const fs::path& path, mode_t type) {
    struct stat st {};
    return util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && (st.st_mode & S_IFMT) == type;
}

bool looks_bare(const fs::path& dir) {
    return stat_is(dir / "HEAD", S_IFREG) && stat_is(dir / "objects", S_IFDIR) && stat_is(dir / "refs", S_IFDIR);
}

// As git reads a pointer file: only the line endings at its end go, blanks
// are part of the path, and a NUL ends it.
std::optional<std::string> read_line(const fs::path& path) {
    auto read = util::read_regular_file(path, kPointerFileLimit);
    // A failed read and a read that yields no content end alike here, so callers cannot tell them
    // apart.
    if (!read || !*read) return std::nullopt;
    std::string_view text = **read;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text.substr(0, text.find('\0')));
}

std::optional<fs::path> relative_to(std::string_view named, const fs::path& base) {
    // Joined to the base, an empty name would resolve to the base folder itself and pass for a
    // real target.
    if (named.empty()) return std::nullopt;
    const fs::path path{std::string(named)};
    return normalized(path.is_absolute() ? path : base / path);
}

}  // namespace

fs::path normalized(const fs::path& path) { return fs::path(util::lexically_normal(path.native())); }

std::optional<fs::path> find_repository_top(const fs::path& start, const TopSearch& search) {
    for (fs::path dir = start;;) {
        // Tested before the markers, so a `.git` in the stop folder itself is not found; paths are
        // compared as spelled, without resolving links.
        if (search.stop_before && dir == *search.stop_before) return std::nullopt;
        if (has_entry(dir / ".git") || (search.also_marker && has_entry(dir / search.also_marker))) return dir;
        if (search.bare_counts && looks_bare(dir)) return dir;
        fs::path parent = dir.parent_path();
        // The root is its own parent, and a relative start runs out into an empty path; either
        // ends the walk.
        if (parent == dir || parent.empty()) return std::nullopt;
        dir = std::move(parent);
    }
}

std::optional<fs::path> read_gitdir_file(const fs::path& dot_git_file) {
    auto line = read_line(dot_git_file);
    if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
    // Eight is the length of "gitdir: " with its one blank, so "gitdir:  lib" names the folder "
    // lib".
    return relative_to(std::string_view(*line).substr(8), dot_git_file.parent_path());
}

std::optional<fs::path> read_commondir(const fs::path& git_dir) {
    auto line = read_line(git_dir / "commondir");
    if (!line) return std::nullopt;
    // For example, "../.." read in /r/.git/worktrees/wt gives /r/.git.
    return relative_to(*line, git_dir);
}

std::optional<fs::path> entry_git_dir(const fs::path& entry) {
    if (stat_is(entry, S_IFDIR)) return entry;
    if (stat_is(entry, S_IFREG)) return read_gitdir_file(entry);
    return std::nullopt;
}

}  // namespace orvik::git
