// Tests of the history estimate: what counts and what does not.
#include "tokens/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tokens/estimate.hpp"

namespace orvik::tokens {
namespace {

// Counts bytes so the arithmetic below is plain.
struct ByteCounter final : TokenCounter {
    std::uint64_t count_tokens(std::string_view text) const override { return text.size(); }
};

// Sums to 39. The signature, the ids, the flags and the result's tool name add nothing, while the
// result's two-letter string counts 4 because its JSON form has quotes.
TEST(HistoryEstimate, CountsBlockContentOnly) {
    ByteCounter bytes;
    const ContentBlock blocks[] = {
        TextBlock{"hello"},                                     // 5
        ThinkingBlock{"hmm", "a-long-signature", true},         // 3
        ToolCall{"call-id", "Read", nlohmann::json::object()},  // 4 + 2
        ToolCall{"c2", "Grep", {{"z", 1}, {"a", "b c"}}},       // 4 + 17
        ToolResult{"call-id", "Read", "ok", false},             // 4
    };
    // Pins the 17 used for the Grep call: compact JSON without spaces around the separators. With
    // the four bytes of the name it makes the 21 below.
    EXPECT_EQ(std::string(R"({"a":"b c","z":1})").size(), 17u);
    EXPECT_EQ(estimate_block_tokens(bytes, blocks), 5u + 3 + 6 + 21 + 4);
}

// The two results differ in id, tool name and the last flag, and share only their content, so
// equal estimates show that the content alone counts.
TEST(HistoryEstimate, ResultToolNameIsNotCounted) {
    ByteCounter bytes;
    const ContentBlock a[] = {ToolResult{"1", "Read", {{"lines", 3}}, false}};
    const ContentBlock b[] = {ToolResult{"2", "SomeOtherTool", {{"lines", 3}}, true}};
    EXPECT_EQ(estimate_block_tokens(bytes, a), estimate_block_tokens(bytes, b));
}

// Covers no messages, a message without blocks and a block with empty text. The history gives 3 +
// 2 + 0, so roles add nothing.
TEST(HistoryEstimate, SumsMessages) {
    ByteCounter bytes;
    EXPECT_EQ(estimate_messages_tokens(bytes, {}), 0u);
    const Message empty_user{Role::User, {}};
    EXPECT_EQ(estimate_messages_tokens(bytes, std::span(&empty_user, 1)), 0u);
    const std::vector<Message> history{Message::user("abc"), Message::assistant("de"), Message::system("")};
    EXPECT_EQ(estimate_messages_tokens(bytes, history), 5u);
}

// Counts words and notes each call, to see when the history is not counted at all.
struct RecordingCounter final : TokenCounter {
    // Mutable because count_tokens is const.
    mutable int calls = 0;
    std::uint64_t count_tokens(std::string_view text) const override {
        ++calls;
        // One more than the spaces: "one two three" has two and gives 3. A text of spaces alone
        // would give more than its bytes and break the bound that messages_exceed_tokens relies
        // on, so the cases use words with single spaces.
        return text.empty() ? 0 : std::uint64_t(std::count(text.begin(), text.end(), ' ') + 1);
    }
};

TEST(HistoryEstimate, ExceedsCountsOnlyAHistoryLargerThanTheLimitInBytes) {
    const std::vector<Message> history{Message::user("one two three"), Message::assistant("four five")};
    const ContentBlock call[] = {ToolCall{"c", "Grep", {{"pattern", "a b"}}}};
    const std::vector<Message> with_call{Message{Role::Assistant, {call[0]}}};
    struct Case {
        const std::vector<Message>* messages;
        std::uint64_t limit;
        bool exceeds;
        bool counted;
    };
    const Case cases[] = {
        {&history, 22, false, false},  // 13 + 9 bytes: within the limit without counting
        {&history, 21, false, true},   // one byte over: counted, 5 words
        {&history, 5, false, true},
        {&history, 4, true, true},
        {&with_call, 4 + 17, false, false},  // name plus {"pattern":"a b"}
        {&with_call, 2, true, true},         // 1 + 2 words
    };
    for (const auto& c : cases) {
        // Each row gets a new counter while the messages, with their kept counts, are shared by
        // the rows. The expected calls hold only if each counter has an id of its own; with a
        // repeated id the second counted row would find its counts in place and make no call.
        RecordingCounter counter;
        EXPECT_EQ(messages_exceed_tokens(counter, *c.messages, c.limit), c.exceeds) << c.limit;
        EXPECT_EQ(counter.calls > 0, c.counted) << c.limit;
    }
}

TEST(HistoryEstimate, EachMessageIsCountedOncePerCounter) {
    std::vector<Message> history{Message::user("one two three"), Message::assistant("four five")};
    RecordingCounter counter;
    EXPECT_EQ(estimate_messages_tokens(counter, history), 5u);
    // One call for each message, as each holds one text block.
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(estimate_messages_tokens(counter, history), 5u);
    EXPECT_EQ(counter.calls, 2) << "nothing new, nothing counted";

    history.push_back(Message::user("six"));
    auto copy = history;  // copies carry their counts
    // Only "six" is new: the first two counts came along with the copy, so the calls go from 2 to
    // 3.
    EXPECT_EQ(estimate_messages_tokens(counter, copy), 6u);
    EXPECT_EQ(counter.calls, 3);

    RecordingCounter other;  // another counter never takes these counts for its own
    EXPECT_EQ(estimate_messages_tokens(other, copy), 6u);
    EXPECT_EQ(other.calls, 3);

    // Editing the text leaves the kept count of 3 in place, so forget() has to follow the edit.
    // The new sum is 1 + 2 + 1.
    std::get<TextBlock>(copy[0].blocks[0]).text = "one";
    copy[0].measure.forget();
    EXPECT_EQ(estimate_messages_tokens(counter, copy), 4u);
    // Restores the edited text. The third message was counted in copy but not in history, so the
    // comparison meets differing measures.
    copy[0] = history[0];
    EXPECT_EQ(copy, history) << "the kept counts are no part of a message's value";
}

}  // namespace
}  // namespace orvik::tokens
