// Cutting text into lines.
#include "util/lines.hpp"

namespace orvik::util {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

}  // namespace orvik::util
