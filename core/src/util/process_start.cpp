#include "util/process_start.hpp"

#include <charconv>
#include <sstream>
#include <string>

#include "util/read_file.hpp"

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
    // A process that ends between the open and the read fails the read (ESRCH): no fields.
    auto read = read_regular_file("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
    if (!read || !*read) return std::nullopt;
    const std::string& text = **read;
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
