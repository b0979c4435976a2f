// The tracked state files: git's index read once per stamp, and each path checked against it and the disk.
#include "places/tracked_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "git_index/index.hpp"
#include "git_index/stamp.hpp"
#include "places/layout.hpp"
#include "util/read_file.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"

namespace orvik::places {

namespace fs = std::filesystem;

namespace {

// The type bits of an index entry's mode, in octal as git records them. A mode of 0100644 masked
// with 0170000 leaves 0100000, a regular file; a gitlink's 0160000 matches neither type below and
// so is left out of both lists.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegularFile = 0100000;
constexpr std::uint32_t kLink = 0120000;
constexpr std::uint64_t kGitFileLimit = 4096;

// Gives nullopt on any failure, so a missing path and one that cannot be examined look the same to
// callers. A link as the last component is reported as a link, not as its target.
std::optional<struct stat> lstat_of(const std::string& path) {
    struct stat st {};
    if (util::sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// Resolves every link on the way, which needs the whole path to exist; a missing component gives
// nullopt.
std::optional<std::string> real_of(const std::string& path) {
    std::error_code ec;
    const auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return util::lexically_normal(real.native());
}

// The index of the work tree: in its `.git` folder, or where a `.git` file's "gitdir:" line leads.
std::optional<std::string> index_of(const std::string& work_tree) {
    const std::string dot_git = work_tree + "/.git";
    const auto st = lstat_of(dot_git);
    if (!st) return std::nullopt;
    if (S_ISDIR(st->st_mode)) return dot_git + "/index";
    // Since the link itself was examined, a `.git` that is a symlink ends here with no index.
    if (!S_ISREG(st->st_mode)) return std::nullopt;
    auto read = util::read_regular_file(dot_git, kGitFileLimit);
    if (!read || !*read) return std::nullopt;
    // A view into `read`, which must outlive it.
    std::string_view text = **read;
    if (!text.starts_with("gitdir: ")) return std::nullopt;
    text.remove_prefix(8);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // A relative target counts from the work tree: in /w/lib, "gitdir: ../.git/modules/lib" leads
    // to /w/.git/modules/lib/index.
    const fs::path dir = text.starts_with('/') ? fs::path(text) : fs::path(work_tree) / text;
    return util::lexically_normal((dir / "index").native());
}

// One reading of a work tree's index, good for as long as both the index's path and its stamp stay
// the same. `files` is null only in an entry not filled yet.
struct Cached {
    util::FileStamp stamp;
    std::string index;
    std::shared_ptr<const TrackedFiles> files;
};

// The `.orvik` component's offset in `path` (at a slash), or npos.
std::size_t state_component(std::string_view path) { return find_state_component(path); }

// The nearest folder at or above `folder` holding a `.git` entry, as written.
std::optional<std::string> enclosing_work_tree(std::string folder) {
    // Goes /a/b, /a, / and stops there. `folder` must be absolute, because each step up relies on
    // finding a slash. The root is probed as an empty string, giving "/.git" and not "//.git".
    for (;;) {
        if (lstat_of((folder == "/" ? std::string() : folder) + "/.git")) return folder;
        if (folder == "/" || folder.empty()) return std::nullopt;
        const auto slash = folder.rfind('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
}

// Needs `path` to lie strictly below `work_tree`. For /w and /w/.orvik/x it skips 3 characters,
// the tree and its slash; the root is itself the slash, so only 1.
std::string below(const std::string& work_tree, std::string_view path) {
    return std::string(path.substr(work_tree == "/" ? 1 : work_tree.size() + 1));
}

}  // namespace

namespace {

// Strings sharing a prefix stand together in sorted order, starting at the first one not less than
// the prefix, so one look there settles it. Callers end the prefix with a slash, which keeps
// "a/b/" from matching "a/bc".
bool holds_below(const std::vector<std::string>& sorted, const std::string& prefix) {
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    return at != sorted.end() && at->starts_with(prefix);
}

// The lookups are binary searches and need this order. An unmerged path can stand in git's index
// once per stage, hence the removal of duplicates.
void sort_unique(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

bool TrackedFiles::tracks(std::string_view relative) const {
    return std::binary_search(files_.begin(), files_.end(), relative, std::less<>());
}

bool TrackedFiles::tracks_link(std::string_view relative) const {
    return std::binary_search(links_.begin(), links_.end(), relative, std::less<>());
}

bool TrackedFiles::holds_tracked(std::string_view relative) const {
    const std::string prefix = std::string(relative) + "/";
    return holds_below(files_, prefix) || holds_below(links_, prefix);
}

std::shared_ptr<const TrackedFiles> TrackedFiles::of(const std::string& work_tree) {
    static std::mutex mutex;
    static std::map<std::string, Cached> cache;
    const auto index = index_of(work_tree);
    // Taken before the entries are read: if the index is replaced in between, the newer content is
    // kept under the older stamp, and the next call sees a mismatch and reads again.
    const auto stamp = index ? git::path_stamp(*index) : util::FileStamp{};
    // Held through the reading too, so callers arriving together wait for one reading and then
    // share it.
    std::lock_guard lock(mutex);
    auto& cached = cache[work_tree];
    // git writes a new index and renames it over the old one, so each version has an inode of its own.
    if (cached.files && cached.index == index.value_or("") && cached.stamp == stamp) return cached.files;
    std::vector<std::string> files, links;
    // With no index, or one that cannot be read, both lists stay empty, and that empty result is
    // cached under the same rule.
    if (index)
        if (auto entries = git::index_entries(*index))
            for (auto& entry : *entries) {
                if (!is_state_file_name(entry.path)) continue;
                if ((entry.mode & kTypeMask) == kRegularFile) files.push_back(std::move(entry.path));
                else if ((entry.mode & kTypeMask) == kLink) links.push_back(std::move(entry.path));
            }
    sort_unique(files);
    sort_unique(links);
    cached = {stamp, index.value_or(""),
              std::make_shared<const TrackedFiles>(work_tree, std::move(files), std::move(links))};
    // The caller shares ownership, so its set stays valid when a later call replaces the cache
    // entry.
    return cached.files;
}

// Wants exactly one state folder, at any depth, then one of the tracked folders, then at least one
// more component. For ".orvik/skills/a.md", `after` is 1 and `count` ends at 3, which is above 2;
// ".orvik/skills" ends at 2 and fails.
bool is_state_file_name(std::string_view relative) {
    std::size_t seen = 0;
    std::size_t after = std::string_view::npos;  // the index of the component after `.orvik`
    std::size_t count = 0;
    bool folder_ok = false;
    // The bound includes the end of the string, so an empty path or a trailing slash yields an
    // empty component and is refused.
    for (std::size_t start = 0; start <= relative.size(); ++count) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view name = relative.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (is_state_folder_name(name)) {
            ++seen;
            after = count + 1;
        } else if (count == after) {
            folder_ok = std::ranges::find(kTrackedStateFolders, name) != std::end(kTrackedStateFolders);
        }
        start = end + 1;
    }
    return seen == 1 && folder_ok && count > after + 1;
}

std::optional<bool> index_holds(std::string_view path) {
    if (path.empty() || path == "/") return false;
    // The search starts at the parent, so a folder with a `.git` of its own is looked up in the
    // repository around it.
    const auto slash = path.rfind('/');
    const auto work_tree = enclosing_work_tree(slash == 0 ? std::string("/") : std::string(path.substr(0, slash)));
    if (!work_tree) return false;
    const std::string relative = below(*work_tree, path);
    const auto index = index_of(*work_tree);
    if (!index) return std::nullopt;
    const auto entries = git::index_entries(*index);
    if (!entries) return std::nullopt;
    return std::ranges::any_of(*entries, [&](const git::IndexEntry& entry) {
        // "lib" matches the entries "lib" and "lib/a.c" but not "library.c". The size test comes
        // first so that the character after the prefix exists.
        return entry.path == relative ||
               (entry.path.size() > relative.size() && entry.path.starts_with(relative) && entry.path[relative.size()] == '/');
    });
}

bool holds_tracked_files(std::string_view folder) { return index_holds(folder).value_or(false); }

std::optional<std::string> state_work_tree(std::string_view path) {
    const auto at = state_component(path);
    if (at == std::string_view::npos) return std::nullopt;
    auto work_tree = enclosing_work_tree(at == 0 ? std::string("/") : std::string(path.substr(0, at)));
    if (!work_tree) return std::nullopt;
    return real_of(*work_tree);
}

bool is_tracked_state_file(std::string_view path) {
    const auto at = state_component(path);
    if (at == std::string_view::npos) return false;
    // The folder after `.orvik` first: a walk through a browser profile asks nothing of the disk.
    if (!is_state_file_name(path.substr(at + 1)) && !is_state_file_name(std::string(path.substr(at + 1)) + "/x"))
        return false;
    // The work tree is sought from the folder holding the state folder, so a `.git` further down
    // the path plays no part.
    const auto work_tree = enclosing_work_tree(at == 0 ? std::string("/") : std::string(path.substr(0, at)));
    if (!work_tree) return false;
    const std::string relative = below(*work_tree, path);
    // A folder on the way to tracked files is there too (inside, as the parent of their binds).
    if (!is_state_file_name(relative) && !is_state_file_name(relative + "/x")) return false;
    // The real path is the cache key, so a tree reached through different links shares one entry.
    const auto real_tree = real_of(*work_tree);
    if (!real_tree) return false;
    const auto tracked = TrackedFiles::of(*real_tree);
    const bool file = tracked->tracks(relative);
    // A path that is not a tracked file can still pass as a folder above tracked entries. A
    // tracked link is neither, and ends here.
    if (!file && !tracked->holds_tracked(relative)) return false;
    // The file itself, not a link, and no link on the way that leads out of where the index names it.
    const std::string text(path);
    const auto st = lstat_of(text);
    if (!st || !(file ? S_ISREG(st->st_mode) : S_ISDIR(st->st_mode))) return false;
    const auto real = real_of(text);
    // With /home/w a link to /data/w, /home/w/.orvik/skills/a.md must resolve to
    // /data/w/.orvik/skills/a.md. If `skills` were a link to another folder, the two would differ
    // and the answer is false.
    return real && *real == (*real_tree == "/" ? "" : *real_tree) + "/" + relative;
}

}  // namespace orvik::places
