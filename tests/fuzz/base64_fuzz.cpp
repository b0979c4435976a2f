// The strict base64 decoder: never crashes, and what it accepts is exactly the canonical encoding of its output.
#include <string>

#include "browser/util.hpp"
#include "fuzz_check.hpp"

namespace {

std::string encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 3; ++j)
            v = v << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = orvik::browser::decode_base64_strict(text);
    if (decoded) {
        FUZZ_CHECK(encode(*decoded) == text);
    }
    // And every byte string's encoding is accepted and gives it back.
    auto again = orvik::browser::decode_base64_strict(encode(text));
    FUZZ_CHECK(again && *again == text);
    return 0;
}
