// SHA-256 over bytes fed in pieces, for fingerprints kept on disk.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::util {

// A running SHA-256 (FIPS 180-4). Feed any number of pieces, then read the digest once.
class Sha256 {
public:
    // `cpu_extensions`: the CPU's SHA instructions where it has them (the same digest, faster).
    explicit Sha256(bool cpu_extensions = true) : cpu_extensions_(cpu_extensions) {}
    void update(std::string_view bytes);
    // The digest as 64 lower-case hex digits; the hash is spent afterwards.
    std::string finish_hex();

private:
    void compress(const unsigned char* block);

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> block_{};
    std::size_t block_size_ = 0;
    std::uint64_t length_ = 0;
    bool cpu_extensions_;
};

}  // namespace orvik::util
