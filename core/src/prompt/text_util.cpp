// Line splitting for prompt texts.
#include "prompt/text_util.hpp"

namespace orvik::prompt {

// Walks the text by offset: in "a\n\n" the loop adds "a" and "", then stops as start reaches the
// size. A last piece without a newline is kept whole, even a final "\r".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace orvik::prompt
