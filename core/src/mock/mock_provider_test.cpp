// Tests of the mock provider: queue order, request record, concurrency, stream.
#include "mock/mock_provider.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace orvik::mock {
namespace {

using provider::ChatRequest;
using provider::ChatResponse;
using provider::ProviderEvent;

ChatResponse reply(std::string text) {
    return ChatResponse{Message::assistant(std::move(text)), std::nullopt, std::nullopt, StopReason::EndTurn};
}

ChatRequest request(std::string text) {
    ChatRequest r;
    r.messages.push_back(Message::user(std::move(text)));
    return r;
}

// The full display text: the mock supplies the part after the colon, the error type puts the
// prefix before it.
constexpr const char* kEmpty = "provider error: mock provider has no more responses";

TEST(MockProvider, AnswersInOrderThenFailsAndRecordsEveryRequest) {
    MockProvider mock({reply("one"), reply("two")});
    EXPECT_EQ(mock.complete(request("a"))->message.text(), "one");
    EXPECT_EQ(mock.complete(request("b"))->message.text(), "two");
    auto third = mock.complete(request("c"));
    ASSERT_FALSE(third.has_value());
    ASSERT_NE(third.error().provider_error(), nullptr);
    EXPECT_TRUE(std::holds_alternative<ProviderError::Other>(third.error().provider_error()->kind));
    EXPECT_EQ(third.error().display(), kEmpty);

    auto seen = mock.requests();
    // The third call got no reply but still counts, because recording comes before the queue is
    // looked at.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], request("a"));
    EXPECT_EQ(seen[2], request("c"));
}

TEST(MockProvider, EmptyQueueStreamsOneErrorOnly) {
    MockProvider mock;
    auto stream = mock.stream(request("a"));
    // The outer optional tells whether the stream has an item, the inner expected whether that
    // item is an event or an error. The failure is one item, and the stream then ends.
    auto item = stream->next();
    ASSERT_TRUE(item.has_value());
    ASSERT_FALSE(item->has_value());
    EXPECT_EQ(item->error().display(), kEmpty);
    EXPECT_FALSE(stream->next().has_value());
}

TEST(MockProvider, StreamIsLazy) {
    MockProvider mock({reply("one")});
    { auto dropped = mock.stream(request("never")); }
    // Creating a stream and dropping it unread sends no request and uses up no reply, so "one" is
    // still there for the next call.
    EXPECT_TRUE(mock.requests().empty());
    EXPECT_EQ(mock.complete(request("a"))->message.text(), "one");
}

TEST(MockProvider, StoppedCallTakesNoReply) {
    MockProvider mock({reply("one")});
    std::stop_source stop;
    stop.request_stop();
    auto abandoned = mock.complete(request("a"), stop.get_token());
    ASSERT_FALSE(abandoned.has_value());
    EXPECT_EQ(mock.complete(request("b"))->message.text(), "one");
    // Both calls are recorded, although the first was stopped and left its reply in the queue.
    EXPECT_EQ(mock.requests().size(), 2u);
}

TEST(MockProvider, ConcurrentCallersGetDistinctReplies) {
    constexpr int kCallers = 16;
    std::vector<ChatResponse> replies;
    for (int i = 0; i < kCallers; ++i) replies.push_back(reply(std::to_string(i)));
    MockProvider mock(std::move(replies));

    // One caller more than there are replies: 17 calls for 16. Each thread writes only its own
    // slot, so the vector needs no lock.
    std::vector<std::string> got(kCallers + 1);
    {
        // The inner scope joins the threads at its end, so all slots are filled before they are
        // read.
        std::vector<std::jthread> threads;
        for (int i = 0; i <= kCallers; ++i) {
            threads.emplace_back([&, i] {
                auto r = mock.complete(request("q"));
                got[i] = r ? r->message.text() : r.error().display();
            });
        }
    }
    // A multiset keeps duplicates, so it can show that exactly one caller found the queue empty.
    // Once that text is erased, a plain set of size 16 proves that no reply was handed out twice.
    std::multiset<std::string> answers(got.begin(), got.end());
    EXPECT_EQ(answers.count(kEmpty), 1u);
    answers.erase(kEmpty);
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), static_cast<std::size_t>(kCallers));
    EXPECT_EQ(mock.requests().size(), static_cast<std::size_t>(kCallers + 1));
}

TEST(MockProvider, PlaceholderReplyStreamsAsOneText) {
    MockProvider mock({placeholder_reply()});
    auto stream = mock.stream({});
    std::vector<ProviderEvent> events;
    // Ends at the empty optional that marks the end of the stream; an error item would fail the
    // assertion first.
    while (auto item = stream->next()) {
        ASSERT_TRUE(item->has_value());
        events.push_back(**item);
    }
    EXPECT_EQ(events,
              (std::vector<ProviderEvent>{ProviderEvent::started(),
                                          ProviderEvent::text_delta("Mock provider has no real response configured."),
                                          ProviderEvent::finished(std::nullopt, StopReason::EndTurn, std::nullopt)}));
}

TEST(MockProvider, CountsWithTheByteEstimate) {
    MockProvider mock;
    EXPECT_EQ(mock.count_tokens(""), 0u);
    // Ten bytes count as 3 tokens and an empty text as 0; the mock defines no count of its own, so
    // this checks the interface's default.
    EXPECT_EQ(mock.count_tokens("0123456789"), 3u);
}

}  // namespace
}  // namespace orvik::mock
