// Line splitting for prompt texts built from multi-line guidance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::prompt {

// Cut at every "\n", dropping a "\r" before it; a trailing "\n" adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace orvik::prompt
