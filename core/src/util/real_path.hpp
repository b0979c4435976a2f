// The real location of a path that may not exist yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvik::util {

// Where paths lead with links followed, as fs::weakly_canonical says, found a
// name at a time: a name that is no link (or is missing) is its parent's real
// path and itself, one lstat each, and every folder met is remembered for the
// next path. A link, a "." or ".." name or an error is left to
// fs::weakly_canonical for that part; nothing when that fails or the text holds a NUL.
// Missing names are resolved too, so `a/missing/../../b` leads where `b` does.
// Give it absolute paths: a relative one is taken from the process's folder.
class RealPaths {
public:
    // `lexical` is known to lead to `real`.
    void know(std::string lexical, std::string real);
    std::optional<std::string> resolve(const std::string& path);

private:
    std::unordered_map<std::string, std::optional<std::string>> known_;
};

// The path as written with "." and empty names dropped and each ".." taking the name
// before it away, as fs::path::lexically_normal() does, but never with a trailing
// slash: "/a/./b/../c/" gives "/a/c". A ".." at the root is dropped; at the start of
// a relative path it stays ("../x"). No system call: links are not followed.
std::string lexically_normal(std::string_view path);

// Whether `path` is `root` or lies below it; both absolute and normalised ("/" holds every path).
bool is_within(std::string_view path, std::string_view root);

// `path` split as fs::path's parent_path() and filename() split it.
std::pair<std::string_view, std::string_view> split_last_name(std::string_view path);
// `base / name` as fs::path joins them.
std::string joined_path(std::string base, std::string_view name);

}  // namespace orvik::util
