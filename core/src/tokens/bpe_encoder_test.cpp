// Tests of the cl100k_base encoder against ids produced by the tiktoken package.
#include "tokens/bpe_encoder.hpp"
#include "tokens/bpe_merge.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/source_dir.hpp"

namespace orvik::tokens {
namespace {

const BpeEncoder& encoder() {
    static const BpeEncoder enc = [] {
        auto loaded = BpeEncoder::try_load_cl100k();
        if (!loaded) throw std::runtime_error(loaded.error());
        return std::move(*loaded);
    }();
    return enc;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// tests/fixtures/tokens/generate.js writes this from the pinned tiktoken package.
TEST(BpeEncoder, MatchesTiktokenOnTheFixtureTable) {
    const auto cases =
        nlohmann::json::parse(test::read_file(test::source_dir() / "tests/fixtures/tokens/cl100k_cases.json"));
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const std::string text = from_hex(c.at("hex").get<std::string>());
        const auto expected = c.at("ids").get<std::vector<std::uint32_t>>();
        EXPECT_EQ(encoder().encode_ordinary(text), expected);
        EXPECT_EQ(encoder().count(text), expected.size());
    }
}

TEST(BpeEncoder, SharedAcrossThreadsGivesTheSameCounts) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "for (int i = 0; i < n; ++i) { sum += a[i]; }  // 合計\n";
    const auto expected = encoder().count(text);
    std::vector<std::uint64_t> got(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = encoder().count(text); });
    }
    for (auto g : got) EXPECT_EQ(g, expected);
}

TEST(BpeEncoder, LongPiecesStayLinear) {
    // Runs of 'x' merge the way real letter runs do: every run of a power-of-two length is a token.
    std::uint64_t lookups = 0;
    const auto rank_of = [&](std::string_view bytes) -> std::uint32_t {
        ++lookups;
        const std::size_t n = bytes.size();
        if (bytes.find_first_not_of('x') != std::string_view::npos || (n & (n - 1)) != 0) return kNoRank;
        return static_cast<std::uint32_t>(std::countr_zero(n));
    };
    struct Steps {
        std::uint64_t count = 0;
        void step() { ++count; }
    };
    std::vector<std::uint32_t> starts;
    // The scan below the heap's threshold and the heap above it; a quadratic
    // merge would take about n * n / 2 steps for the longest piece.
    for (const std::size_t n : {100u, 1'000u, 10'000u, 100'000u, 1'000'000u}) {
        SCOPED_TRACE(n);
        lookups = 0;
        Steps steps;
        merge_piece(rank_of, std::string(n, 'x'), starts, steps);
        EXPECT_LE(lookups, 3 * n);
        EXPECT_LE(steps.count, n <= 128 ? 2 * n * n : 3 * n);
        ASSERT_EQ(starts.back(), n);
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) EXPECT_EQ(std::popcount(starts[k + 1] - starts[k]), 1);
    }
    // The real encoder on such a piece: one 1 MB letter run.
    std::string text(1'000'000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = 'q';
    EXPECT_GT(encoder().count(text), 0u);
}

}  // namespace
}  // namespace orvik::tokens
