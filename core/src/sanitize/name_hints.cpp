// The search for where a word of a secret's name may start, many bytes at a time.
#include "sanitize/name_hints.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace orvik::sanitize::detail {
namespace {

// The first three letters of every hint word (two of "by" and "pw"): the
// search below passes over what starts otherwise.
constexpr std::array<std::string_view, kHintWords.size()> kHintStarts = [] {
    std::array<std::string_view, kHintWords.size()> starts{};
    for (std::size_t i = 0; i < kHintWords.size(); ++i) starts[i] = kHintWords[i].substr(0, 3);
    return starts;
}();

// The starts grouped by their first letter, for the portable search.
struct HintGroup {
    char first = '\0';
    std::size_t size = 0;
    std::array<char, 4> second{}, third{};
};
struct HintGroups {
    std::array<HintGroup, kHintStarts.size()> groups{};
    std::size_t count = 0;
};
constexpr HintGroups kHintGroups = [] {
    HintGroups out;
    for (std::string_view start : kHintStarts) {
        std::size_t g = 0;
        while (g < out.count && out.groups[g].first != start[0]) ++g;
        if (g == out.count) out.groups[out.count++].first = start[0];
        HintGroup& group = out.groups[g];
        group.second[group.size] = start[1];
        group.third[group.size] = start.size() > 2 ? start[2] : '\0';
        ++group.size;
    }
    return out;
}();

// Their first two letters, in any case.
constexpr std::array<std::uint64_t, 1024> kHintPairs = [] {
    std::array<std::uint64_t, 1024> pairs{};
    for (std::string_view start : kHintStarts) {
        const unsigned at = static_cast<unsigned>(start[0]) << 8 | static_cast<unsigned>(start[1]);
        pairs[at >> 6] |= std::uint64_t{1} << (at & 63);
    }
    return pairs;
}();

// Where a pair may start in [k, end), or `end`: for the last bytes, too few for a vector.
std::size_t next_hint_pair_tail(const char* data, std::size_t k, std::size_t end) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (; k + 1 < end; ++k) {
        const unsigned pair = (bytes[k] | 0x20u) << 8 | (bytes[k + 1] | 0x20u);
        if (kHintPairs[pair >> 6] >> (pair & 63) & 1) return k;
    }
    return end;
}


}  // namespace

// Where such a pair may start at or after `from`, or `end`. Sixteen positions
// are tested at once, by their first three letters (two for "pw" and "by"):
// one letter alone matched every fourth byte of ordinary text, and this search
// runs over every byte.
std::size_t next_hint_pair(std::string_view text, std::size_t from, std::size_t end) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    const char* data = text.data();
    std::size_t k = from;
    for (; k + 18 <= end; k += 16) {
        Bytes a, b, c;
        std::memcpy(&a, data + k, 16);
        std::memcpy(&b, data + k + 1, 16);
        std::memcpy(&c, data + k + 2, 16);
        a |= 0x20;
        b |= 0x20;
        c |= 0x20;
        // By first letter, each compared once: as fast as the expression written out.
        Bytes hit{};
#pragma GCC unroll 16
        for (std::size_t g = 0; g < kHintGroups.count; ++g) {
            const auto& group = kHintGroups.groups[g];
            Bytes rest{};
#pragma GCC unroll 4
            for (std::size_t m = 0; m < group.size; ++m) {
                Bytes match = b == static_cast<unsigned char>(group.second[m]);
                if (group.third[m] != '\0') match &= c == static_cast<unsigned char>(group.third[m]);
                rest |= match;
            }
            hit |= (a == static_cast<unsigned char>(group.first)) & rest;
        }
        std::array<std::uint64_t, 2> halves;
        std::memcpy(halves.data(), &hit, 16);
        for (std::size_t half = 0; half < 2; ++half)
            if (halves[half]) {
                const int bit = std::endian::native == std::endian::little ? std::countr_zero(halves[half])
                                                                           : std::countl_zero(halves[half]);
                return k + 8 * half + static_cast<std::size_t>(bit / 8);
            }
    }
    return next_hint_pair_tail(data, k, end);
}

}  // namespace orvik::sanitize::detail
