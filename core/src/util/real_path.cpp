// RealPaths: where a path leads, symbolic links followed, a name at a time.
#include "util/real_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "util/syscalls.hpp"

namespace orvik::util {

namespace fs = std::filesystem;

// Takes the pair unchecked and replaces an earlier answer. Call it before resolving paths below
// `lexical`: answers already remembered for those are not updated.
void RealPaths::know(std::string lexical, std::string real) { known_.insert_or_assign(std::move(lexical), std::move(real)); }

// Works from the end of the path to its start: a plain name resolves its parent by recursion and
// is appended to the result. Answers are kept for the object's life, failures too, so later
// changes on disk go unseen.
std::optional<std::string> RealPaths::resolve(const std::string& path) {
    // The kernel takes a name only up to a NUL: the text says nothing about where it leads.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    if (auto known = known_.find(path); known != known_.end()) return known->second;
    const auto [parent, name] = split_last_name(path);
    struct stat st {};
    // `parent != path` ends the recursion at the root, which splits into itself and an empty name.
    // A missing name counts as plain; another error, such as ENOTDIR, goes to weakly_canonical.
    const bool plain =
        !parent.empty() && parent != path && !name.empty() && name != "." && name != ".." &&
        (sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT);
    std::optional<std::string> real;
    if (plain) {
        if (auto folder = resolve(std::string(parent))) real = joined_path(std::move(*folder), name);
    } else {
        std::error_code ec;
        auto resolved = fs::weakly_canonical(fs::path(path), ec);
        if (!ec) real = std::move(resolved).native();
    }
    return known_.insert_or_assign(path, std::move(real)).first->second;
}

// Both results are views into `path` and live no longer than its text. `/a//b` gives `/a` and `b`,
// `/a` gives `/` and `a`, and `/a/` gives `/a` and an empty name.
std::pair<std::string_view, std::string_view> split_last_name(std::string_view path) {
    if (!path.empty() && path.find_first_not_of('/') == std::string_view::npos) return {path, {}};
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    auto parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = path.substr(0, 1);
    return {parent, path.substr(slash + 1)};
}

std::string lexically_normal(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        // `/a/../../b` pushes `a`, pops it, drops the second `..` because the path is rooted, and
        // ends as `/b`. Without the leading slash that `..` is kept: `../b`.
        if (name == ".." && !names.empty() && names.back() != "..") {
            names.pop_back();
        } else if (name != ".." || !rooted) {
            names.push_back(name);
        }
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) out.append(i ? "/" : "").append(names[i]);
    if (out.empty() && !path.empty()) out = ".";
    return out;
}

bool is_within(std::string_view path, std::string_view root) {
    if (!path.starts_with(root)) return false;
    // The prefix alone is not enough: `/a/bc` starts with `/a/b`, but the next character is `c`
    // and not a slash. The index is in range because a longer path is all that is left here.
    return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

std::string joined_path(std::string base, std::string_view name) {
    if (!base.empty() && base.back() != '/') base += '/';
    base += name;
    return base;
}

}  // namespace orvik::util
