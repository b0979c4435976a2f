// Lossy UTF-8 decoding as the Unicode standard recommends (maximal subparts).
#include "provider/deepseek/lossy_utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orvik::deepseek {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the
// length of the maximal ill-formed subpart to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c == 0xE0)
        len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        len = 3;
    else if (c == 0xED)
        len = 3, hi = 0x9F;
    else if (c == 0xF0)
        len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        len = 4;
    else if (c == 0xF4)
        len = 4, hi = 0x8F;
    else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            bad = k;
            return 0;
        }
    }
    return len;
}

// Index of the first ill-formed byte, or s.size().
std::size_t first_invalid(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // Eight ASCII bytes at a time: the common case in JSON payloads.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t bad = 0;
        const std::size_t len = sequence_at(s, i, bad);
        if (len == 0) return i;
        i += len;
    }
    return s.size();
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept { return first_invalid(bytes) == bytes.size(); }

std::string to_utf8_lossy(std::string_view bytes) {
    std::size_t i = first_invalid(bytes);
    std::string out(bytes.substr(0, i));
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t len = sequence_at(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

}  // namespace orvik::deepseek
