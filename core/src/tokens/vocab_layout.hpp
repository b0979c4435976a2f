// The layout of the embedded vocabulary blob, shared by the build-time
// converter that writes it and the tokenizer that reads it in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::tokens {

// The blob is the finished rank table, so loading it costs a validation pass
// and no hashing. Native byte order: it is built on the machine that runs it.
//   BlobHeader | u32 byte_ranks[256] | BlobSlot slots[slot_count] | token bytes
// Slots hold the tokens of two or more bytes, open addressing with linear
// probing from slot_index(); an empty slot has length 0.
inline constexpr char kBlobMagic[4] = {'O', 'V', 'B', '2'};
inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

struct BlobHeader {
    char magic[4];
    std::uint32_t token_count;
    std::uint32_t slot_count;  // a power of two
    std::uint32_t bytes_size;
};

struct BlobSlot {
    std::uint64_t head;    // the first (up to) eight bytes, zero padded
    std::uint32_t offset;  // into the token bytes
    std::uint32_t rank;
    std::uint32_t length;  // 0 when empty
    std::uint32_t unused;
};
static_assert(sizeof(BlobHeader) == 16 && sizeof(BlobSlot) == 24);

inline std::uint64_t blob_head(std::string_view bytes) noexcept {
    std::uint64_t head = 0;
    std::memcpy(&head, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
    return head;
}

// Multiplicative hashing; the index is taken from the top bits.
inline std::uint64_t blob_hash(std::uint64_t head, std::string_view bytes) noexcept {
    std::uint64_t h = (head ^ (bytes.size() * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    for (std::size_t pos = 8; pos < bytes.size(); pos += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + pos, bytes.size() - pos < 8 ? bytes.size() - pos : 8);
        h = (h ^ (h >> 31) ^ word) * 0x94D049BB133111EBull;
    }
    return h;
}

// Builds a blob from (token bytes, rank) pairs; fails on an empty, overlong
// (over 255 bytes) or repeated token or a missing single byte.
std::expected<std::string, std::string> build_vocabulary_blob(
    const std::vector<std::pair<std::string, std::uint32_t>>& tokens);

}  // namespace orvik::tokens
