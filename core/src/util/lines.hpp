// Cutting text into lines.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvik::util {

// Calls on_line(std::string_view) for each line of the text: cut after each
// line feed, a carriage return right before the line feed dropped with it; a
// final piece without a line feed counts when it is not empty.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            on_line(text.substr(start));
            return;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        on_line(text.substr(start, end - start));
        start = nl + 1;
    }
}

// The same lines as views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace orvik::util
