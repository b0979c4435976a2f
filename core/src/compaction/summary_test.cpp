// SummaryCompaction: when it acts, where it cuts, what it asks and what it writes.
#include "compaction/summary.hpp"

#include <fmt/format.h>
#include "tokens/history.hpp"
#include <gtest/gtest.h>

#include <ranges>
#include <set>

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
    // The prefix is what precedes the first user message: a System message later
    // on (a notice) is summarised or kept like any other. The limit is what the kept
    // tail holds; a history of 12 or fewer over it is compacted up to its newest prompt.
    const Row rows[] = {
        {20, 0, true, 1, 8}, {13, std::nullopt, true, 0, 1}, {12, std::nullopt, true, 0, 11},
        {5, 0, true, 1, 4},  {20, 15, true, 0, 8},           {20, 7, true, 0, 8},
        {1, std::nullopt, false, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("n={} system_at={}", row.messages, row.system_at.value_or(99)));
        SummaryProvider provider;
        auto history = history_of(row.messages, row.system_at);
        const std::uint64_t tail = tokens::estimate_messages_tokens(provider, std::span(history).subspan(row.cut));
        SummaryCompaction strategy(std::max<std::uint64_t>(tail, 1), 12, kFixedClock);
        const auto before = history;
        auto applied = strategy.compact(history, provider, {}, std::nullopt);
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
    EXPECT_EQ(strategy.compact(history, provider, {}, std::nullopt), false);
    EXPECT_EQ(history, before);
}

TEST(SummaryCompaction, ProviderFailureLeavesHistory) {
    SummaryProvider provider;
    provider.failure = ProviderError::http(500, "boom");
    auto history = history_of(20);
    auto before = history;
    auto applied = SummaryCompaction(1, 12, kFixedClock).compact(history, provider, {}, std::nullopt);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(), AgentError(ProviderError::http(500, "boom")).display());
    EXPECT_EQ(history, before);
}

// "S", "U", "A" (no calls), "A:x,y" (calls x and y), "T:x" (the result of x), "N" (a notice).
std::vector<Message> history_from(std::string_view spec) {
    std::vector<Message> history;
    for (const auto word : std::views::split(spec, ' ')) {
        const std::string_view w(word.begin(), word.end());
        const auto ids = w.size() > 2 ? w.substr(2) : std::string_view{};
        if (w == "S") history.push_back(Message::system("prompt"));
        else if (w == "N") history.push_back(Message::system("<system-reminder>notice</system-reminder>"));
        else if (w == "U") history.push_back(Message::user("ask"));
        else if (w[0] == 'A') {
            Message reply = Message::assistant("reply");
            for (const auto id : std::views::split(ids, ','))
                reply.blocks.emplace_back(ToolCall{std::string(id.begin(), id.end()), "Read", nlohmann::json::object()});
            history.push_back(std::move(reply));
        } else if (w[0] == 'T') history.push_back(Message::tool_results({{std::string(ids), "Read", "text", false}}));
    }
    return history;
}

// The chat-completions rule: every tool result directly follows the calls it
// answers (or another result of them), and every call is answered before
// anything else comes. Empty when the messages keep it.
std::string pairing_fault(const std::vector<Message>& messages) {
    std::set<std::string> open;
    bool in_results = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        if (message.role == Role::Tool) {
            for (const auto& block : message.blocks) {
                const auto& result = std::get<ToolResult>(block);
                if (!in_results || !open.erase(result.tool_call_id))
                    return fmt::format("message {}: result {} without its call", i, result.tool_call_id);
            }
            continue;
        }
        if (!open.empty()) return fmt::format("message {}: calls left unanswered", i);
        in_results = false;
        for (const auto& block : message.blocks) {
            if (const auto* call = std::get_if<ToolCall>(&block)) {
                open.insert(call->id);
                in_results = true;
            }
        }
    }
    return open.empty() ? "" : "the last calls are unanswered";
}

TEST(SummaryCompaction, TheCutNeverPartsACallFromItsResult) {
    struct Row {
        const char* name;
        const char* history;
        std::uint64_t keep_recent;
        std::size_t cut;
    };
    const Row rows[] = {
        {"tail would begin with a result", "S U A:a T:a U A:b T:b A U", 3, 5},
        {"a turn whose model call failed after its tool", "S U A:a T:a U A:b T:b U A:c T:c A", 2, 8},
        {"inside a call with two results", "S U A:a,b T:a T:b A U", 3, 2},
        {"on a notice after the results", "S U A:a T:a N U A:b T:b A U", 6, 4},
        {"on a notice between a call and its result", "S U A:a T:a U A:b N T:b A", 3, 5},
        {"a result amid batches of one turn", "S U A:a T:a A:b T:b A:c T:c A", 4, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SummaryProvider provider;
        auto history = history_from(row.history);
        const auto before = history;
        EXPECT_EQ(summary_split(history, row.keep_recent).cut, row.cut);
        const std::uint64_t tail = tokens::estimate_messages_tokens(provider, std::span(history).subspan(row.cut));
        auto applied = SummaryCompaction(tail, row.keep_recent, kFixedClock).compact(history, provider, {}, std::nullopt);
        ASSERT_TRUE(applied && *applied);
        ASSERT_EQ(provider.requests.size(), 1u);
        EXPECT_EQ(provider.requests[0].messages.size(), row.cut);
        // A newest prompt before the cut is kept, after the summary.
        std::vector<Message> kept;
        if (const std::size_t newest = newest_prompt_index(before); newest < row.cut) kept.push_back(before[newest]);
        kept.insert(kept.end(), before.begin() + static_cast<std::ptrdiff_t>(row.cut), before.end());
        EXPECT_EQ(std::vector<Message>(history.begin() + 3, history.end()), kept);
        if (std::string_view(row.name).find("between a call") == std::string_view::npos) {
            EXPECT_EQ(pairing_fault(history), "");
        }
        EXPECT_EQ(pairing_fault(provider.requests[0].messages), "");
    }
}

TEST(SummaryCompaction, ABudgetBelowTheThresholdCompacts) {
    SummaryProvider provider;
    auto history = history_of(30);
    SummaryCompaction strategy(800000, 12, kFixedClock);
    EXPECT_EQ(strategy.compact(history, provider, {}, std::nullopt), false);
    EXPECT_EQ(strategy.compact(history, provider, {}, 40), true);
    EXPECT_EQ(history.size(), 14u);
}

TEST(SummaryCompaction, Description) {
    EXPECT_EQ(SummaryCompaction().description(), "SummaryCompaction { max_tokens: 800000, keep_recent: 12 }");
}

// Large Writes in the kept tail: summarising the head alone could not bring the
// history under the limit, so every iteration asked for another summary. Now all
// before the newest prompt is summarised once, the summary request carrying the long
// string arguments as previews (ids stay), and the history fits from then on.
TEST(SummaryCompaction, ALargeKeptTailIsSummarisedOnceWithItsLongArgumentsShortened) {
    const std::string big(20000, 'x');
    std::vector<Message> history{Message::user("start")};
    for (int i = 0; i < 4; ++i) {
        const std::string id = fmt::format("w{}", i);
        history.push_back(Message{Role::Assistant,
                                  {ToolCall{id, "Write", {{"file_path", "f.txt"}, {"content", big}, {"n", i}}}}});
        history.push_back(Message::tool_results({ToolResult{id, "Write", {{"ok", true}}, false}}));
    }
    SummaryProvider provider;
    SummaryCompaction strategy(5000, 12, kFixedClock, 100);
    for (int turn = 0; turn < 5; ++turn) {
        history.push_back(Message::user(fmt::format("next {}", turn)));
        ASSERT_TRUE(strategy.compact(history, provider, {}, std::nullopt));
        EXPECT_FALSE(tokens::messages_exceed_tokens(provider, history, 5000)) << turn;
    }
    ASSERT_EQ(provider.requests.size(), 1u);
    std::size_t calls = 0;
    for (const auto& message : provider.requests[0].messages)
        for (const auto& block : message.blocks)
            if (const auto* call = std::get_if<ToolCall>(&block)) {
                ++calls;
                EXPECT_EQ(call->arguments["content"],
                          (nlohmann::json{{"original_char_count", 20000}, {"preview", std::string(100, 'x')},
                                          {"truncated", true}}));
                EXPECT_EQ(call->arguments["file_path"], "f.txt");
            }
    EXPECT_EQ(calls, 4u);
    EXPECT_EQ(pairing_fault(provider.requests[0].messages), "");
    EXPECT_EQ(history.back().text(), "next 4");
}

// Mended: long prompts filled the kept tail, and compaction sent the model a preview
// of the newest prompt, so its question never arrived; a history of 12 or fewer was
// never compacted and failed. Older messages go first: everything before the newest
// prompt is summarised (with long texts as previews in the summary request), and the
// newest prompt stays whole while it fits.
TEST(SummaryCompaction, TheNewestPromptStaysWholeWhileItFits) {
    const auto prompt = [](int i) { return fmt::format("{:02}{}\nQuestion {}?", i, std::string(10000, 'p'), i); };
    for (const int prompts : {8, 3}) {
        SCOPED_TRACE(fmt::format("{} prompts", prompts));
        std::vector<Message> history{Message::system("prompt")};
        for (int i = 0; i < prompts; ++i) {
            history.push_back(Message::user(prompt(i)));
            if (i + 1 < prompts) history.push_back(Message::assistant(fmt::format("ok {}", i)));
        }
        SummaryProvider provider;
        SummaryCompaction strategy(20000, 12, kFixedClock, 500);
        ASSERT_EQ(strategy.compact(history, provider, {}, std::nullopt), true);
        ASSERT_EQ(provider.requests.size(), 1u);
        EXPECT_FALSE(tokens::messages_exceed_tokens(provider, history, 20000));
        EXPECT_FALSE(tokens::messages_exceed_tokens(provider, provider.requests[0].messages, 20000))
            << "the summary request carries previews";
        ASSERT_EQ(history.size(), 4u);
        EXPECT_EQ(history.back().text(), prompt(prompts - 1));
        EXPECT_FALSE(is_cut_prompt(history.back()));
    }
}

// Only a newest prompt that alone exceeds the budget is cut: its head and its tail
// (where the question usually stands) stay, the middle goes with a mark.
TEST(SummaryCompaction, ANewestPromptAloneOverTheBudgetKeepsItsHeadAndTail) {
    std::vector<Message> history{Message::user("earlier"), Message::assistant("ok"),
                                 Message::user("HEAD " + std::string(100000, 'm') + " What is the answer?")};
    SummaryProvider provider;
    SummaryCompaction strategy(800000, 12, kFixedClock);
    ASSERT_EQ(strategy.compact(history, provider, {}, 30000), true);
    EXPECT_FALSE(tokens::messages_exceed_tokens(provider, history, 30000));
    const std::string text = history.back().text();
    EXPECT_TRUE(text.starts_with("HEAD ")) << text.substr(0, 20);
    EXPECT_TRUE(text.ends_with(" What is the answer?"));
    EXPECT_TRUE(is_cut_prompt(history.back()));
    EXPECT_GT(text.size(), 20000u) << "no more is cut than needed";
    // A prompt over the budget with nothing around it is cut the same way, never below the least kept.
    std::vector<Message> alone{Message::user(std::string(50000, 'z') + "?")};
    ASSERT_EQ(strategy.compact(alone, provider, {}, 10), true);
    EXPECT_TRUE(alone.back().text().ends_with("z?"));
    EXPECT_LT(alone.back().text().size(), kMinKeptPromptBytes + 200);
}

}  // namespace
}  // namespace orvik::compaction
