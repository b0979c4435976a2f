// SHA-256 of our own: the one digest orvik needs does not justify loading libcrypto at start.
#include "util/sha256.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace orvik::util {
namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#if defined(__x86_64__)
// The SHA extensions do the 64 rounds of one block in a few dozen instructions: a
// trust check hashes the paths and digests of thousands of files.
__attribute__((target("sha,sse4.1"))) void compress_with_sha_extensions(std::uint32_t* state,
                                                                        const unsigned char* block) {
    // Reverses the bytes within each 32-bit lane: the message words are big-endian, while x86
    // loads are little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The registers hold the state as ABEF and CDGH.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    // Holds EFGH until the blend below; the align takes EF from it first, then the blend keeps GH
    // and puts CD above.
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, cdab, 0xF0);
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
    for (int i = 0; i < 16; ++i) {
        // Four rounds with words 4i .. 4i+3, two at a time.
        __m128i wk = _mm_add_epi32(words[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
        // Two rounds yield a new ABEF, and the old ABEF serves unchanged as the new CDGH, so the
        // registers swap roles here and the next call swaps them back. The instruction reads only
        // the low two lanes of wk, hence the shuffle that brings the upper two down.
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        // `words` is a ring of four groups: group i has just been used, and group i+4 takes its
        // slot. Passes 0 to 11 make groups 4 to 15, which completes the 64 words.
        if (i >= 12) continue;
        // Words 4(i+4) .. from the four groups before them: w[t-16] + s0(w[t-15]), + w[t-7], + s1(w[t-2]).
        __m128i next = _mm_sha256msg1_epu32(words[i & 3], words[(i + 1) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(words[(i + 3) & 3], words[(i + 2) & 3], 4));
        words[i & 3] = _mm_sha256msg2_epu32(next, words[(i + 3) & 3]);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
    // Undoes the loading order, so state_ keeps a to h in plain order and either version of the
    // rounds can take the next block.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Asked of cpuid itself: not every compiler's __builtin_cpu_supports knows "sha".
bool has_sha_extensions() {
    static const bool kHas = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // The byte shuffles and blends need SSE4.1 besides the SHA instructions, so both bits must
        // be set; a cpuid leaf the CPU lacks counts as no.
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
    }();
    return kHas;
}
#endif

}  // namespace

void Sha256::compress(const unsigned char* block) {
#if defined(__x86_64__)
    if (cpu_extensions_ && has_sha_extensions()) return compress_with_sha_extensions(state_.data(), block);
#endif
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // This copies state_, which must stay as it was until the working values are added to it at
    // the end.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 =
            h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Moving from h down to a copies each value before it is overwritten; only e and a take in
        // newly mixed values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::uint32_t next[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state_[i] += next[i];
}

void Sha256::update(std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    length_ += size;
    // Between calls block_ holds 0 to 63 pending bytes. With 63 pending and 66 arriving, one byte
    // completes the block, the next 64 are compressed straight from the input, and the last one is
    // kept.
    if (block_size_ > 0) {
        const std::size_t take = std::min(size, block_.size() - block_size_);
        std::memcpy(block_.data() + block_size_, in, take);
        block_size_ += take;
        in += take;
        size -= take;
        if (block_size_ < block_.size()) return;
        compress(block_.data());
        block_size_ = 0;
    }
    for (; size >= block_.size(); in += block_.size(), size -= block_.size()) compress(in);
    std::memcpy(block_.data(), in, size);
    block_size_ = size;
}

std::string Sha256::finish_hex() {
    // Taken before the padding goes through update, which adds to length_ too.
    const std::uint64_t bits = length_ * 8;
    // The padding: one bit, zeros up to 56 bytes into a block, then the length in bits.
    unsigned char tail[72] = {0x80};
    // Counts the 0x80 byte as well, and makes the total a multiple of 64 so that update leaves
    // nothing pending. With 55 bytes pending it is 1 (55 + 1 + 8 = 64); with 56 the length no
    // longer fits, so it is 64 (56 + 64 + 8 = 128), the largest case, which fills all 72 bytes of
    // tail.
    const std::size_t zeros = (block_size_ < 56 ? 56 : 120) - block_size_;
    for (int i = 0; i < 8; ++i) tail[zeros + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(std::string_view(reinterpret_cast<const char*>(tail), zeros + 8));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // The highest four bits come first, so the word 0xba7816bf is written as "ba7816bf".
    for (std::uint32_t word : state_)
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 0xF];
    return out;
}

}  // namespace orvik::util
