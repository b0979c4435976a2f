// A byte-pair vocabulary: token bytes to rank, looked up without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::tokens {

// Ranks of the mergeable tokens of one encoding. Parsed from a blob laid out
// as "OVB1", u32 count, then per token: u32 rank, u8 length, the bytes
// (little-endian). Keys point into the blob, which must outlive this.
// Read-only after parsing, so it is shared between threads without locks.
class Vocabulary {
public:
    static constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

    static std::expected<Vocabulary, std::string> try_parse(std::string_view blob);

    // kNoRank when the bytes are not a token.
    std::uint32_t rank(std::string_view bytes) const noexcept;
    std::uint32_t byte_rank(unsigned char byte) const noexcept { return byte_ranks_[byte]; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        const char* bytes;
        std::uint32_t length;
        std::uint32_t rank;
    };
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // entry index + 1, 0 when empty
    std::uint64_t mask_ = 0;
    std::array<std::uint32_t, 256> byte_ranks_{};
};

}  // namespace orvik::tokens
