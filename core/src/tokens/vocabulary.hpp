// A byte-pair vocabulary: token bytes to rank, looked up without allocating.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "tokens/vocab_layout.hpp"

namespace orvik::tokens {

// Ranks of the mergeable tokens of one encoding, read in place from a blob
// (vocab_layout.hpp), which must outlive this. Read-only, so it is shared
// between threads without locks.
class Vocabulary {
public:
    static constexpr std::uint32_t kNoRank = tokens::kNoRank;

    static std::expected<Vocabulary, std::string> try_parse(std::string_view blob);

    // kNoRank when the bytes are not a token. Inline: the encoder spends most
    // of its time here.
    std::uint32_t rank(std::string_view bytes) const noexcept {
        const std::size_t n = bytes.size();
        if (n == 1) return byte_ranks_[static_cast<unsigned char>(bytes[0])];
        const std::uint64_t head = blob_head(bytes);
        for (std::uint64_t i = blob_hash(head, bytes) >> shift_; slots_[i].length != 0; i = (i + 1) & mask_) {
            const BlobSlot& slot = slots_[i];
            // Most tokens are eight bytes or fewer: the head alone decides.
            if (slot.head == head && slot.length == n &&
                (n <= 8 || std::memcmp(bytes_ + slot.offset + 8, bytes.data() + 8, n - 8) == 0)) {
                return slot.rank;
            }
        }
        return kNoRank;
    }
    std::uint32_t byte_rank(unsigned char byte) const noexcept { return byte_ranks_[byte]; }
    std::size_t size() const noexcept { return size_; }

private:
    const std::uint32_t* byte_ranks_ = nullptr;
    const BlobSlot* slots_ = nullptr;
    const char* bytes_ = nullptr;
    std::uint64_t mask_ = 0;
    unsigned shift_ = 0;
    std::size_t size_ = 0;
};

}  // namespace orvik::tokens
