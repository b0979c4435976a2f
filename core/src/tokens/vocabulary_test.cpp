// Tests of the vocabulary blob: building, validating and rank lookup.
#include "tokens/vocabulary.hpp"

#include <gtest/gtest.h>

#include "tokens/vocab_blob.hpp"

namespace orvik::tokens {
namespace {

using Tokens = std::vector<std::pair<std::string, std::uint32_t>>;

// Every single byte (ranks 0..255) plus `extra` tokens ranked after them.
Tokens tokens_with(const std::vector<std::string>& extra, int skip_byte = -1) {
    // The default skip_byte of -1 matches no byte. The extras start at rank 256 even when a byte
    // is skipped.
    Tokens tokens;
    for (int b = 0; b < 256; ++b) {
        if (b != skip_byte) tokens.emplace_back(std::string(1, static_cast<char>(b)), b);
    }
    std::uint32_t rank = 256;
    for (const auto& token : extra) tokens.emplace_back(token, rank++);
    return tokens;
}

TEST(Vocabulary, LooksUpRanksOfTheEmbeddedCl100k) {
    auto vocab = Vocabulary::try_parse(cl100k_blob());
    ASSERT_TRUE(vocab.has_value()) << vocab.error();
    EXPECT_EQ(vocab->size(), 100256u);
    EXPECT_EQ(vocab->rank("!"), 0u);
    EXPECT_EQ(vocab->rank("Hello"), 9906u);
    EXPECT_EQ(vocab->rank(" world"), 1917u);
    // Text that is no token as a whole gives kNoRank; lookup does not split it.
    EXPECT_EQ(vocab->rank("Hello world, this is not one token"), Vocabulary::kNoRank);
    // The explicit length is needed: a view made from the literal alone would end at the NUL and
    // be empty.
    EXPECT_EQ(vocab->rank(std::string_view("\0", 1)), vocab->byte_rank(0));
}

// The lengths cover both ways rank() compares: 2 and 8 bytes are settled by head and length, 9 and
// 40 also need the bytes after the eighth.
TEST(Vocabulary, FindsShortAndLongTokensAndNothingElse) {
    const std::string long_token(40, 'z');
    auto blob = build_vocabulary_blob(tokens_with({"ab", "abcdefgh", "abcdefghi", long_token}));
    ASSERT_TRUE(blob.has_value()) << blob.error();
    auto vocab = Vocabulary::try_parse(*blob);
    ASSERT_TRUE(vocab.has_value()) << vocab.error();
    EXPECT_EQ(vocab->size(), 260u);
    EXPECT_EQ(vocab->rank("ab"), 256u);
    EXPECT_EQ(vocab->rank("abcdefgh"), 257u);
    EXPECT_EQ(vocab->rank("abcdefghi"), 258u);
    EXPECT_EQ(vocab->rank(long_token), 259u);
    using namespace std::string_view_literals;
    // Near misses: "abcdefghj" shares head and length with a real token and differs in the ninth
    // byte. "ab" plus a NUL has the same zero-padded head as "ab", so the length has to tell them
    // apart; the sv suffix keeps that NUL in the view.
    for (std::string_view miss : {"abc"sv, "abcdefghj"sv, "abcdefghij"sv, "ab\0"sv}) {
        EXPECT_EQ(vocab->rank(miss), Vocabulary::kNoRank) << miss;
    }
    // 39 letters instead of 40, again with an equal head.
    EXPECT_EQ(vocab->rank(long_token.substr(1)), Vocabulary::kNoRank);
}

// Each list has one defect. 256 bytes is one over the longest token allowed, and the list without
// 'q' passes the loop over the tokens and fails only at the check of the byte table.
TEST(Vocabulary, BuildingRejectsBadTokenLists) {
    const std::pair<Tokens, std::string> cases[] = {
        {tokens_with({"ab", "ab"}), "duplicate token"},
        {tokens_with({""}), "bad token length"},
        {tokens_with({std::string(256, 'x')}), "bad token length"},
        {tokens_with({"ab"}, 'q'), "vocabulary lacks a single-byte token"},
    };
    for (const auto& [tokens, message] : cases) {
        auto blob = build_vocabulary_blob(tokens);
        ASSERT_FALSE(blob.has_value()) << message;
        EXPECT_EQ(blob.error(), message);
    }
}

TEST(Vocabulary, ParsingRejectsDamagedBlobs) {
    // Holds 258 tokens in 16 slots, with the five bytes "ababc" at the end.
    const std::string good = *build_vocabulary_blob(tokens_with({"ab", "abc"}));
    ASSERT_TRUE(Vocabulary::try_parse(good).has_value());
    // Returns a copy with four bytes overwritten at one offset, so each case starts again from the
    // good blob.
    auto damaged = [&](std::size_t at, std::uint32_t value) {
        std::string blob = good;
        std::memcpy(blob.data() + at, &value, sizeof value);
        return blob;
    };
    // The first used slot's offset field, to point a token outside the bytes.
    std::size_t first_slot = 16 + 1024;
    while (good[first_slot + 16] == 0) first_slot += sizeof(BlobSlot);
    // Offset 4 is the token count, 8 the slot count, and 16 + 4 * 'q' the rank of that byte. 3
    // slots is no power of two, 999 differs from the 258 tokens found, and a token offset of 1000
    // lies beyond the five token bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"", "not a vocabulary blob"},
        {"OVB1" + good.substr(4), "not a vocabulary blob"},
        {good.substr(0, good.size() - 1), "bad vocabulary size"},
        {good + "x", "bad vocabulary size"},
        {damaged(8, 3), "bad slot table"},
        {damaged(4, 999), "bad token count"},
        {damaged(16 + 4 * 'q', kNoRank), "vocabulary lacks a single-byte token"},
        {damaged(first_slot + 8, 1000), "bad token slot"},
    };
    for (const auto& [blob, message] : cases) {
        auto parsed = Vocabulary::try_parse(blob);
        ASSERT_FALSE(parsed.has_value()) << message;
        EXPECT_EQ(parsed.error(), message);
    }
}

}  // namespace
}  // namespace orvik::tokens
