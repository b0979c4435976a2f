// Parsing the vocabulary blob and the open-addressing rank table.
#include "tokens/vocabulary.hpp"

#include <bit>
#include <cstring>

namespace orvik::tokens {
namespace {

std::uint32_t read_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::uint64_t load_tail(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

// Tokens are short; eight bytes at a time with a multiply-xorshift mix.
std::uint64_t hash_bytes(std::string_view s) noexcept {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = s.size() * kMul;
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n) {
        h = (h ^ load_tail(p, n)) * kMul;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

}  // namespace

std::expected<Vocabulary, std::string> Vocabulary::try_parse(std::string_view blob) {
    if (blob.size() < 8 || blob.substr(0, 4) != "OVB1") return std::unexpected("not a vocabulary blob");
    const std::uint32_t count = read_u32(blob.data() + 4);
    if (count == 0 || count > (blob.size() - 8) / 6) return std::unexpected("bad token count");

    Vocabulary v;
    v.byte_ranks_.fill(kNoRank);
    v.entries_.reserve(count);
    v.slots_.assign(std::bit_ceil(static_cast<std::size_t>(count) * 2), 0);
    v.mask_ = v.slots_.size() - 1;
    std::size_t pos = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (blob.size() - pos < 5) return std::unexpected("truncated vocabulary");
        const std::uint32_t rank = read_u32(blob.data() + pos);
        const std::uint32_t length = static_cast<unsigned char>(blob[pos + 4]);
        pos += 5;
        if (length == 0 || blob.size() - pos < length) return std::unexpected("truncated vocabulary");
        if (rank == kNoRank) return std::unexpected("bad rank");
        const std::string_view bytes = blob.substr(pos, length);
        pos += length;

        std::uint64_t slot = hash_bytes(bytes) & v.mask_;
        while (v.slots_[slot] != 0) {
            const Entry& e = v.entries_[v.slots_[slot] - 1];
            if (std::string_view(e.bytes, e.length) == bytes) return std::unexpected("duplicate token");
            slot = (slot + 1) & v.mask_;
        }
        v.entries_.push_back({bytes.data(), length, rank});
        v.slots_[slot] = static_cast<std::uint32_t>(v.entries_.size());
        if (length == 1) v.byte_ranks_[static_cast<unsigned char>(bytes[0])] = rank;
    }
    if (pos != blob.size()) return std::unexpected("trailing bytes in vocabulary");
    for (auto r : v.byte_ranks_) {
        // Byte-level BPE needs every single byte as a token, or some text has no encoding.
        if (r == kNoRank) return std::unexpected("vocabulary lacks a single-byte token");
    }
    return v;
}

std::uint32_t Vocabulary::rank(std::string_view bytes) const noexcept {
    if (bytes.size() == 1) return byte_ranks_[static_cast<unsigned char>(bytes[0])];
    std::uint64_t slot = hash_bytes(bytes) & mask_;
    while (const std::uint32_t index = slots_[slot]) {
        const Entry& e = entries_[index - 1];
        if (e.length == bytes.size() && std::memcmp(e.bytes, bytes.data(), e.length) == 0) return e.rank;
        slot = (slot + 1) & mask_;
    }
    return kNoRank;
}

}  // namespace orvik::tokens
