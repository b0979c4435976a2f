// SipHash-1-3 as published by Aumasson and Bernstein.
#include "runtime/fingerprint.hpp"

#include <string>

namespace orvik::runtime {
namespace {

// b must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t value = 0;
    // Widened before the shift, as a promoted int could not hold the upper bytes. Bytes 01 02 give
    // 0x0201, and n = 0 gives 0.
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = bytes.size();
    const std::size_t full = length - length % 8;
    for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(data + i, 8));
    // At most 7 bytes remain, so the top byte is free for the length modulo 256. For 11 bytes,
    // full is 8 and 3 remain; for 16 the block holds the length alone.
    s.compress(load_le(data + full, length - full) | (std::uint64_t{length & 0xff} << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t reminder_fingerprint(std::string_view text) {
    std::string bytes(text);
    // Stored as char but read back as unsigned char, so it counts as 255 on every platform.
    bytes.push_back(static_cast<char>(0xFF));
    return siphash13(bytes);
}

}  // namespace orvik::runtime
