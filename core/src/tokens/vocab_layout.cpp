// Writing the vocabulary blob (the converter and tests use this).
#include "tokens/vocab_layout.hpp"

#include <bit>
#include <unordered_set>

namespace orvik::tokens {

// Works in two passes over the tokens: the first checks lengths, fills the single-byte table and
// counts the longer tokens, which sets the table size; the second places those tokens in slots and
// gathers their bytes.
std::expected<std::string, std::string> build_vocabulary_blob(
    const std::vector<std::pair<std::string, std::uint32_t>>& tokens) {
    std::uint32_t byte_ranks[256];
    // kNoRank marks a byte not seen yet, which is why a token may not carry it as its rank.
    std::fill(std::begin(byte_ranks), std::end(byte_ranks), kNoRank);
    std::size_t multi = 0;
    for (const auto& [bytes, rank] : tokens) {
        if (bytes.empty() || bytes.size() > 255) return std::unexpected("bad token length");
        if (rank == kNoRank) return std::unexpected("bad rank");
        if (bytes.size() == 1) {
            auto& slot = byte_ranks[static_cast<unsigned char>(bytes[0])];
            if (slot != kNoRank) return std::unexpected("duplicate token");
            slot = rank;
        } else {
            ++multi;
        }
    }
    for (auto r : byte_ranks) {
        // Byte-level BPE needs every single byte as a token, or some text has no encoding.
        if (r == kNoRank) return std::unexpected("vocabulary lacks a single-byte token");
    }

    // Load factor at most one half keeps probe runs short.
    const std::size_t slot_count = std::bit_ceil(std::max<std::size_t>(multi * 2, 16));
    // Leaves as many top bits of the hash as an index needs. Three longer tokens give the minimum
    // of 16 slots, a shift of 60 and indexes 0 to 15.
    const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(slot_count));
    std::vector<BlobSlot> slots(slot_count);
    std::string bytes_area;
    // The views point into `tokens`, which stays unchanged here; views into bytes_area would
    // dangle when it grows.
    std::unordered_set<std::string_view> seen;
    for (const auto& [bytes, rank] : tokens) {
        if (bytes.size() == 1) continue;
        if (!seen.insert(bytes).second) return std::unexpected("duplicate token");
        const std::uint64_t head = blob_head(bytes);
        // Probing wraps round at the end of the table and stops at a free slot, which exists
        // because at most half are used.
        std::size_t i = blob_hash(head, bytes) >> shift;
        while (slots[i].length != 0) i = (i + 1) & (slot_count - 1);
        // The offset is the size of bytes_area before this token is appended, so the append has to
        // come after.
        slots[i] = BlobSlot{head, static_cast<std::uint32_t>(bytes_area.size()), rank,
                            static_cast<std::uint32_t>(bytes.size()), 0};
        bytes_area += bytes;
    }

    BlobHeader header{};
    std::memcpy(header.magic, kBlobMagic, 4);
    header.token_count = static_cast<std::uint32_t>(tokens.size());
    header.slot_count = static_cast<std::uint32_t>(slot_count);
    header.bytes_size = static_cast<std::uint32_t>(bytes_area.size());
    std::string blob;
    // Vocabulary::try_parse computes its offsets from this order: header at 0, ranks at 16, slots
    // at 1040, then the token bytes.
    blob.append(reinterpret_cast<const char*>(&header), sizeof header);
    blob.append(reinterpret_cast<const char*>(byte_ranks), sizeof byte_ranks);
    blob.append(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(BlobSlot));
    blob += bytes_area;
    return blob;
}

}  // namespace orvik::tokens
