// Reading a .pyc header: 4 bytes of magic, 4 of flags, then the source's mtime and size.
#include "trust/python_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

namespace orvik::trust {
namespace {

constexpr std::string_view kCacheFolder = "/__pycache__/";

std::uint32_t le32(const unsigned char* bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

}  // namespace

bool is_fresh_python_cache(std::string_view path) {
    if (!path.ends_with(".pyc")) return false;
    const auto folder = path.rfind(kCacheFolder);
    if (folder == std::string_view::npos) return false;
    const std::string_view file = path.substr(folder + kCacheFolder.size());
    // "<name>.<tag>.pyc": the source is "<name>.py" beside the cache folder.
    const auto tag = file.rfind('.', file.size() - 5);
    if (tag == std::string_view::npos || tag == 0 || file.find('/') != std::string_view::npos) return false;
    const std::string source = std::string(path.substr(0, folder + 1)) + std::string(file.substr(0, tag)) + ".py";

    const std::string cache(path);
    util::UniqueFd fd(util::sys::open(cache.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || util::sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    unsigned char header[16];
    if (util::sys::pread(fd.get(), header, sizeof header, 0) != ssize_t(sizeof header)) return false;
    // The magic ends in "\r\n"; flags 0 is the timestamp form.
    if (header[2] != '\r' || header[3] != '\n' || le32(header + 4) != 0) return false;
    struct stat src {};
    if (util::sys::fstatat(AT_FDCWD, source.c_str(), &src, 0) != 0 || !S_ISREG(src.st_mode)) return false;
    return le32(header + 8) == std::uint32_t(src.st_mtim.tv_sec) && le32(header + 12) == std::uint32_t(src.st_size);
}

}  // namespace orvik::trust
