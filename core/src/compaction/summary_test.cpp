// SummaryCompaction: when it acts, where it cuts, what it asks and what it writes.
#include "compaction/summary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvik::compaction {
namespace {

// Counts one token per byte and answers every request with a fixed summary.
class SummaryProvider final : public provider::ModelProvider {
public:
    mutable std::vector<provider::ChatRequest> requests;
    std::optional<ProviderError> failure;

    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token) const override {
        requests.push_back(std::move(request));
        if (failure) return std::unexpected(AgentError(*failure));
        provider::ChatResponse reply;
        reply.message.blocks = {ThinkingBlock{"hmm", {}, false}, TextBlock{"sum"}, TextBlock{"mary"}};
        return reply;
    }
    std::uint64_t count_tokens(std::string_view text) const override { return text.size(); }
};

std::vector<Message> history_of(std::size_t n, std::optional<std::size_t> system_at = std::nullopt) {
    std::vector<Message> history;
    for (std::size_t i = 0; i < n; ++i) {
        history.push_back(i == system_at ? Message::system(fmt::format("sys{}", i))
                                         : Message::user(fmt::format("m{}", i)));
    }
    return history;
}

const auto kFixedClock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };

TEST(SummaryCompaction, SplitTable) {
    struct Row {
        std::size_t messages;
        std::optional<std::size_t> system_at;
        bool applied;
        std::size_t prefix, cut;
    };
    const Row rows[] = {
        {20, 0, true, 1, 8}, {13, std::nullopt, true, 0, 1}, {12, std::nullopt, false, 0, 0},
        {5, 0, false, 0, 0}, {20, 15, false, 0, 0},          {20, 7, true, 8, 8 /* p == t: not applied */},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("n={} system_at={}", row.messages, row.system_at.value_or(99)));
        SummaryProvider provider;
        SummaryCompaction strategy(1, 12, kFixedClock);
        auto history = history_of(row.messages, row.system_at);
        const auto before = history;
        auto applied = strategy.compact(history, provider, {});
        ASSERT_TRUE(applied);
        const bool expect_applied = row.applied && row.prefix < row.cut;
        EXPECT_EQ(*applied, expect_applied);
        if (!expect_applied) {
            EXPECT_EQ(history, before);
            EXPECT_TRUE(provider.requests.empty());
            continue;
        }
        ASSERT_EQ(provider.requests.size(), 1u);
        const auto& request = provider.requests[0];
        EXPECT_EQ(request.messages, std::vector<Message>(before.begin(), before.begin() + row.cut));
        EXPECT_EQ(request.system_prompt, std::string(kSummaryInstruction));
        EXPECT_EQ(request.hint, provider::ReasoningHint::Summarization);
        EXPECT_TRUE(request.tools.empty());
        EXPECT_FALSE(request.max_tokens);

        std::vector<Message> expected(before.begin(), before.begin() + row.prefix);
        expected.push_back(Message::user(fmt::format(
            "<compact_boundary timestamp='1700000000' original_count='{}' summary_count='1' keep_recent='12'/>",
            row.cut)));
        expected.push_back(Message::user("<conversation_summary>\nsum\nmary\n</conversation_summary>"));
        expected.insert(expected.end(), before.begin() + row.cut, before.end());
        EXPECT_EQ(history, expected);
    }
}

TEST(SummaryCompaction, WithinBudgetDoesNothing) {
    SummaryProvider provider;
    auto history = history_of(30);
    // 30 messages of 2-3 bytes each stay under 100 tokens.
    SummaryCompaction strategy(100, 12, kFixedClock);
    auto before = history;
    EXPECT_EQ(strategy.compact(history, provider, {}), false);
    EXPECT_EQ(history, before);
}

TEST(SummaryCompaction, ProviderFailureLeavesHistory) {
    SummaryProvider provider;
    provider.failure = ProviderError::http(500, "boom");
    auto history = history_of(20);
    auto before = history;
    auto applied = SummaryCompaction(1, 12, kFixedClock).compact(history, provider, {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), AgentError(ProviderError::http(500, "boom")).display());
    EXPECT_EQ(history, before);
}

TEST(SummaryCompaction, Description) {
    EXPECT_EQ(SummaryCompaction().description(), "SummaryCompaction { max_tokens: 800000, keep_recent: 12 }");
}

}  // namespace
}  // namespace orvik::compaction
