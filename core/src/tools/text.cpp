// Text helpers shared by the file tools.
#include "tools/text.hpp"

#include "util/utf8.hpp"

namespace orvik::tools {
namespace {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return util::is_valid_utf8(bytes); }

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto step = util::decode_utf8(text, begin);
        if (!step.valid || !is_white_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = util::floor_char_boundary(text, end - 1);
        if (start < begin) break;
        auto step = util::decode_utf8(text, start);
        if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace orvik::tools
