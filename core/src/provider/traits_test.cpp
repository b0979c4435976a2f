// Tests of the default stream adapter and the forwarding provider forms.
#include "provider/traits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "provider/kind.hpp"

namespace orvik::provider {
namespace {

// Answers every call with one fixed result and counts the calls.
class FixedProvider : public ModelProvider {
public:
    explicit FixedProvider(Result<ChatResponse> reply) : reply_(std::move(reply)) {}
    // Ignores the stop token and returns a copy of the stored result, so repeated calls get equal
    // answers.
    Result<ChatResponse> complete(ChatRequest request, std::stop_token) const override {
        ++calls;
        last_messages = request.messages.size();
        return reply_;
    }
    // Mutable because complete is const, and atomic because providers may be called from several
    // threads.
    mutable std::atomic<int> calls{0};
    mutable std::atomic<std::size_t> last_messages{0};

private:
    Result<ChatResponse> reply_;
};

// Owns the stream and destroys it once drained, which also releases any provider the stream kept
// alive.
std::vector<ProviderItem> drain(ProviderStream stream) {
    std::vector<ProviderItem> items;
    while (auto item = stream->next()) items.push_back(std::move(*item));
    return items;
}

std::vector<ProviderEvent> events_of(const std::vector<ProviderItem>& items) {
    std::vector<ProviderEvent> events;
    // An error item fails the test and is skipped, so the list never reads a value that is not
    // there.
    for (const auto& item : items) {
        EXPECT_TRUE(item.has_value());
        if (item) events.push_back(*item);
    }
    return events;
}

ToolCall call(std::string id) { return ToolCall{std::move(id), "Read", {{"path", "a.txt"}}}; }

// Each case gives only the events expected between Started and Finished; the empty case shows that
// both still appear for a reply without blocks.
TEST(StreamFromComplete, ReplaysBlocksInOrderAndSkipsToolResults) {
    TokenUsage usage;
    usage.input_tokens = 3;
    usage.output_tokens = 4;
    usage.total_tokens = 7;
    struct Case {
        const char* name;
        std::vector<ContentBlock> blocks;
        std::vector<ProviderEvent> middle;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"thinking text calls",
         {ThinkingBlock{"hmm", "sig", true}, TextBlock{"hi"}, call("c1"), call("c2")},
         {ProviderEvent::reasoning_delta("hmm"), ProviderEvent::text_delta("hi"), ProviderEvent::tool_call(call("c1")),
          ProviderEvent::tool_call(call("c2"))}},
        {"tool result skipped",
         {TextBlock{"a"}, ToolResult{"c1", "Read", "x", false}, TextBlock{"b"}},
         {ProviderEvent::text_delta("a"), ProviderEvent::text_delta("b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model name and ToolUse differ from the defaults of Finished, so the comparison fails
        // if the adapter forgets to carry them over.
        FixedProvider provider(ChatResponse{Message{Role::Assistant, c.blocks}, usage, "m1", StopReason::ToolUse});
        auto events = events_of(drain(provider.stream({})));
        std::vector<ProviderEvent> expected{ProviderEvent::started()};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.push_back(ProviderEvent::finished(usage, StopReason::ToolUse, "m1"));
        EXPECT_EQ(events, expected);
    }
}

TEST(StreamFromComplete, FailureIsTheOnlyItemAndTheEndSticks) {
    FixedProvider provider(std::unexpected(AgentError(ProviderError::other("boom"))));
    auto stream = provider.stream({});
    auto first = stream->next();
    // Two layers are checked: the optional says that an item arrived, the result inside it says
    // that the item is an error.
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(first->error().display(), AgentError(ProviderError::other("boom")).display());
    // Pulled twice, since the end must hold on every later pull and must not trigger a second
    // call.
    EXPECT_FALSE(stream->next().has_value());
    EXPECT_FALSE(stream->next().has_value());
}

TEST(StreamFromComplete, NothingIsSentBeforeTheFirstPull) {
    FixedProvider provider(ChatResponse{});
    { auto stream = provider.stream({}); }
    // The stream in the block above was dropped without a pull, so its request was never made.
    EXPECT_EQ(provider.calls, 0);
    ChatRequest request;
    request.messages = {Message::user("a"), Message::user("b")};
    auto stream = provider.stream(std::move(request));
    EXPECT_EQ(provider.calls, 0);
    ASSERT_TRUE(stream->next().has_value());
    EXPECT_EQ(provider.calls, 1);
    // The count of two shows that the request kept its messages while it waited inside the stream.
    EXPECT_EQ(provider.last_messages, 2u);
}

TEST(StreamFromComplete, InterruptedStreamYieldsNoMore) {
    FixedProvider provider(ChatResponse{Message::assistant("x"), {}, {}, StopReason::EndTurn});
    auto stream = provider.stream({});
    ASSERT_TRUE(stream->next().has_value());
    // The reply replays as Started, one text and Finished. One item has been pulled, so two are
    // still queued here and must be dropped.
    stream->interrupt();
    EXPECT_FALSE(stream->next().has_value());

    auto unpolled = provider.stream({});
    unpolled->interrupt();
    EXPECT_FALSE(unpolled->next().has_value());
    // Only the first stream reached the provider; the one interrupted before its first pull added
    // no call.
    EXPECT_EQ(provider.calls, 1);
}

// Blocks in complete until the call is stopped.
class BlockingProvider : public ModelProvider {
public:
    Result<ChatResponse> complete(ChatRequest, std::stop_token stop) const override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Tells the test that the call has begun, so that it interrupts a pull in progress and not
        // one still to come.
        entered = true;
        // The predicate is always false, so notifications and spurious wake-ups cannot end the
        // wait; only a stop request does, even one made before the wait began.
        cv.wait(lock, stop, [] { return false; });
        return std::unexpected(AgentError::cancelled());
    }
    mutable std::atomic<bool> entered{false};
};

// Follows an interrupt through both layers: the outer stream's stop callback interrupts the
// default stream, whose token wakes complete. The cancelled error it returns is then dropped by
// the second interrupt check in next().
TEST(StreamFromComplete, InterruptWakesABlockedCallThroughTheSharedForm) {
    auto inner = std::make_shared<BlockingProvider>();
    SharedProvider shared(inner);
    auto stream = shared.stream({});
    // Starts out filled, so finding it empty at the end proves that the pull returned and stored
    // an empty result.
    std::optional<ProviderItem> item{ProviderEvent::started()};
    std::jthread puller([&] { item = stream->next(); });
    while (!inner->entered) std::this_thread::yield();
    stream->interrupt();
    // The join orders the puller's write to item before the read below.
    puller.join();
    EXPECT_FALSE(item.has_value());  // a stopped stream ends without an error item
}

TEST(ProviderForms, ForwardAndKeepTheSharedProviderAlive) {
    auto inner = std::make_shared<FixedProvider>(ChatResponse{Message::assistant("hi"), {}, {}, StopReason::EndTurn});
    std::weak_ptr<FixedProvider> weak = inner;
    ProviderStream stream;
    {
        SharedProvider shared(inner);
        // Borrowing the shared form sends each call through both wrappers before it reaches the
        // fixed provider.
        BorrowedProvider borrowed(shared);
        EXPECT_EQ(borrowed.complete({})->message.text(), "hi");
        EXPECT_EQ(borrowed.count_tokens("hello"), 2u);
        stream = shared.stream({});
        // Drops the test's own reference. When the block ends, shared goes too and the stream is
        // the last owner.
        inner.reset();
    }
    EXPECT_FALSE(weak.expired());
    // Started, one text and Finished make three. Draining here calls the provider after every
    // other owner is gone.
    EXPECT_EQ(events_of(drain(std::move(stream))).size(), 3u);
    // The drained stream has been destroyed, and its share of the provider with it.
    EXPECT_TRUE(weak.expired());
}

TEST(ModelProvider, DefaultCountIsTheByteEstimate) {
    FixedProvider provider(ChatResponse{});
    EXPECT_EQ(provider.count_tokens(""), 0u);
    EXPECT_EQ(provider.count_tokens("abcd"), 1u);
    EXPECT_EQ(provider.count_tokens("abcde"), 2u);
    // Four characters of two bytes each make eight bytes and count as 2, where counting characters
    // would give 1 as for "abcd".
    EXPECT_EQ(provider.count_tokens("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 2u);
}

TEST(ReasoningHint, DisplayNames) {
    EXPECT_EQ(reasoning_hint_name(ReasoningHint::Thinking), "Thinking");
    EXPECT_EQ(reasoning_hint_name(ReasoningHint::Execution), "Execution");
    EXPECT_EQ(reasoning_hint_name(ReasoningHint::Recovery), "Recovery");
    EXPECT_EQ(reasoning_hint_name(ReasoningHint::Summarization), "Summarization");
}

TEST(ProviderSelection, ProviderKindValues) {
    EXPECT_EQ(parse_provider_kind("deepseek"), ProviderKind::DeepSeek);
    EXPECT_EQ(parse_provider_kind("mock"), ProviderKind::Mock);
    // Parsing is case-sensitive: the enumerator's own spelling is not an accepted value.
    EXPECT_EQ(parse_provider_kind("DeepSeek"), std::nullopt);
    EXPECT_EQ(provider_kind_value(ProviderKind::DeepSeek), "deepseek");
}

}  // namespace
}  // namespace orvik::provider
