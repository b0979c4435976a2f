// real_location: symbolic links resolved through the part of a path that exists.
#include "util/real_path.hpp"

#include <sys/stat.h>

#include "util/syscalls.hpp"

namespace orvik::util {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> real_location(const fs::path& path, const fs::path& base) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
    // The target (or part of its folder chain) does not exist yet: resolve
    // the nearest ancestor that does and append the missing names.
    fs::path tail;
    fs::path current = path;
    fs::path ancestor;
    while (true) {
        fs::path parent = current.parent_path();
        fs::path name = current.filename();
        if (!name.empty()) tail = tail.empty() ? name : name / tail;
        if (parent.empty() || parent == current) {
            ancestor = base;
            break;
        }
        struct stat st {};
        if (sys::fstatat(AT_FDCWD, parent.c_str(), &st, 0) == 0) {
            ancestor = parent;
            break;
        }
        current = parent;
    }
    fs::path real_ancestor = fs::canonical(ancestor, ec);
    if (ec) return std::unexpected(ec);
    return tail.empty() ? real_ancestor : real_ancestor / tail;
}

}  // namespace orvik::util
