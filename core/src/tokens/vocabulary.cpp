// Validating a vocabulary blob before it is read in place.
#include "tokens/vocabulary.hpp"

#include <bit>

namespace orvik::tokens {

std::expected<Vocabulary, std::string> Vocabulary::try_parse(std::string_view blob) {
    BlobHeader header{};
    if (blob.size() < sizeof header) return std::unexpected("not a vocabulary blob");
    // Copied out rather than read through a cast pointer, since the alignment is checked only
    // further down.
    std::memcpy(&header, blob.data(), sizeof header);
    if (std::memcmp(header.magic, kBlobMagic, 4) != 0) return std::unexpected("not a vocabulary blob");
    // One check of the start covers both tables: they begin at 16 and 1040, multiples of the eight
    // bytes a slot needs.
    if (reinterpret_cast<std::uintptr_t>(blob.data()) % alignof(BlobSlot) != 0) {
        return std::unexpected("misaligned vocabulary");
    }
    const std::size_t ranks_at = sizeof header;
    const std::size_t slots_at = ranks_at + 256 * sizeof(std::uint32_t);
    // The order matters: the size is compared with slots_at before it is subtracted, or the
    // unsigned difference would wrap. At least two slots keep the shift below 64, and a power of
    // two lets mask_ wrap the index.
    if (header.slot_count < 2 || !std::has_single_bit(header.slot_count) || blob.size() < slots_at ||
        blob.size() - slots_at < std::size_t{header.slot_count} * sizeof(BlobSlot)) {
        return std::unexpected("bad slot table");
    }
    const std::size_t bytes_at = slots_at + std::size_t{header.slot_count} * sizeof(BlobSlot);
    // Must match exactly, so both a cut blob and one with trailing bytes are refused.
    if (blob.size() - bytes_at != header.bytes_size) return std::unexpected("bad vocabulary size");

    Vocabulary v;
    v.byte_ranks_ = reinterpret_cast<const std::uint32_t*>(blob.data() + ranks_at);
    v.slots_ = reinterpret_cast<const BlobSlot*>(blob.data() + slots_at);
    v.bytes_ = blob.data() + bytes_at;
    v.mask_ = header.slot_count - 1;
    // Has to equal the shift used in build_vocabulary_blob, or lookups would start at the wrong
    // slot.
    v.shift_ = 64 - static_cast<unsigned>(std::countr_zero(header.slot_count));

    for (std::size_t b = 0; b < 256; ++b) {
        if (v.byte_ranks_[b] == kNoRank) return std::unexpected("vocabulary lacks a single-byte token");
    }
    // The probe loop relies on an empty slot; the compare on in-range bytes.
    std::size_t used = 0;
    for (std::size_t i = 0; i < header.slot_count; ++i) {
        const BlobSlot& slot = v.slots_[i];
        if (slot.length == 0) continue;
        // Length 1 is refused because rank() answers single bytes from byte_ranks_. The offset is
        // checked first so that the subtraction cannot wrap, whereas offset plus length could
        // overflow 32 bits.
        if (slot.length < 2 || slot.length > 255 || slot.offset > header.bytes_size ||
            header.bytes_size - slot.offset < slot.length) {
            return std::unexpected("bad token slot");
        }
        ++used;
    }
    // In a full table rank() would probe forever for bytes that are not a token.
    if (used == header.slot_count) return std::unexpected("bad slot table");
    // The slots hold only the longer tokens; the 256 single bytes were all found present above.
    v.size_ = used + 256;
    if (v.size_ != header.token_count) return std::unexpected("bad token count");
    return v;
}

}  // namespace orvik::tokens
