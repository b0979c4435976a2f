// Tests of the vocabulary blob parser and rank lookup.
#include "tokens/vocabulary.hpp"

#include <gtest/gtest.h>

#include "tokens/vocab_blob.hpp"

namespace orvik::tokens {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A blob with every single byte (ranks 0..255) plus `extra` tokens after them.
std::string blob_with(const std::vector<std::string>& extra, int skip_byte = -1) {
    std::string entries;
    std::uint32_t count = 0;
    std::uint32_t rank = 0;
    for (int b = 0; b < 256; ++b, ++rank) {
        if (b == skip_byte) continue;
        put_u32(entries, rank);
        entries.push_back(1);
        entries.push_back(static_cast<char>(b));
        ++count;
    }
    for (const auto& token : extra) {
        put_u32(entries, rank++);
        entries.push_back(static_cast<char>(token.size()));
        entries += token;
        ++count;
    }
    std::string blob = "OVB1";
    put_u32(blob, count);
    return blob + entries;
}

TEST(Vocabulary, LooksUpRanksOfTheEmbeddedCl100k) {
    auto vocab = Vocabulary::try_parse(cl100k_blob());
    ASSERT_TRUE(vocab.has_value()) << vocab.error();
    EXPECT_EQ(vocab->size(), 100256u);
    EXPECT_EQ(vocab->rank("!"), 0u);
    EXPECT_EQ(vocab->rank("Hello"), 9906u);
    EXPECT_EQ(vocab->rank(" world"), 1917u);
    EXPECT_EQ(vocab->rank("Hello world, this is not one token"), Vocabulary::kNoRank);
    EXPECT_EQ(vocab->rank(std::string_view("\0", 1)), vocab->byte_rank(0));
}

TEST(Vocabulary, RejectsMalformedBlobs) {
    const std::string good = blob_with({"ab", "abc"});
    ASSERT_TRUE(Vocabulary::try_parse(good).has_value());
    std::string bad_count = good;
    bad_count[4] = '\x7f';
    bad_count[7] = '\x7f';
    const std::pair<std::string, std::string> cases[] = {
        {"", "not a vocabulary blob"},
        {"XXXX" + good.substr(4), "not a vocabulary blob"},
        {bad_count, "bad token count"},
        {good.substr(0, good.size() - 1), "truncated vocabulary"},
        {good + "x", "trailing bytes in vocabulary"},
        {blob_with({"ab", "ab"}), "duplicate token"},
        {blob_with({"ab"}, 'q'), "vocabulary lacks a single-byte token"},
    };
    for (const auto& [blob, message] : cases) {
        auto parsed = Vocabulary::try_parse(blob);
        ASSERT_FALSE(parsed.has_value()) << message;
        EXPECT_EQ(parsed.error(), message);
    }
}

}  // namespace
}  // namespace orvik::tokens
