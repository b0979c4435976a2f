/*
 * Checks SHA-256 digests against known answers, however the input is cut up. Each input is hashed
 * with several piece sizes, and each of those twice: once allowing the CPU's SHA instructions and
 * once with the portable rounds. On a CPU without those instructions both runs take the portable
 * path.
 */
#include "util/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvik::util {
namespace {

// `piece` must not be zero, or the loop would not advance. Empty input makes no update call at
// all, so finish_hex then pads an untouched hash.
std::string digest(std::string_view bytes, std::size_t piece, bool cpu_extensions = true) {
    Sha256 sha(cpu_extensions);
    for (std::size_t at = 0; at < bytes.size(); at += piece) sha.update(bytes.substr(at, piece));
    return sha.finish_hex();
}

// The FIPS 180-2 vectors, and lengths either side of where the padding needs a second block.
TEST(Sha256, KnownAnswersInAnyPieces) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Pieces of 1 and 7 go through the pending block, and 7 also straddles block ends (9 * 7 =
        // 63); 64 feeds whole blocks directly, and 65536 takes all but the longest input in one
        // call.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65536}}) {
            EXPECT_EQ(digest(c.input, piece), c.hex)
                << c.input.size() << " bytes in pieces of " << piece;
            EXPECT_EQ(digest(c.input, piece, false), c.hex)
                << c.input.size() << " bytes in pieces of " << piece << ", portable rounds";
        }
    }
}

}  // namespace
}  // namespace orvik::util
