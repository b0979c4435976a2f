// UTF-8 validation tuned for the index's bulk text: eight ASCII bytes per step.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/utf8.hpp"

namespace orvik::code_index {

// Same answer as util::is_valid_utf8; the index checks every file it reads
// and its whole file on load, so ASCII runs are skipped a word at a time.
inline bool is_valid_utf8_fast(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        while (i + 8 <= s.size()) {
            std::uint64_t v;
            std::memcpy(&v, s.data() + i, 8);
            if (v & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        auto step = util::decode_utf8(s, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

}  // namespace orvik::code_index
