#include "util/process_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string>

namespace orvik::util {
namespace {

template <class T>
std::optional<T> number(const std::string& text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<std::string>> process_stat_fields(int pid) {
    if (pid <= 0) return std::nullopt;
    // Read directly, not through the syscall seam that tests fail on purpose (the atomic
    // writer names its temp file after this). A process that ends between the open and the
    // read fails the read (ESRCH): no fields.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            if (got < 0) return std::nullopt;
            break;
        }
        text.append(chunk, std::size_t(got));
    }
    // The name in parentheses may hold blanks and parentheses itself: the fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(std::move(field));
    return fields;
}

std::optional<std::uint64_t> process_start_time(int pid) {
    // starttime is field 22: the 20th after the name.
    const auto fields = process_stat_fields(pid);
    if (!fields || fields->size() < 20) return std::nullopt;
    return number<std::uint64_t>((*fields)[19]);
}

std::optional<pid_t> process_parent(int pid) {
    // ppid is field 4: the 2nd after the name.
    const auto fields = process_stat_fields(pid);
    if (!fields || fields->size() < 2) return std::nullopt;
    return number<pid_t>((*fields)[1]);
}

}  // namespace orvik::util
