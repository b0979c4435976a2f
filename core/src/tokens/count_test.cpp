// Tests of the once-loaded counter and its fallback to the byte estimate.
#include "tokens/count.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "trace/capture_sink.hpp"

namespace orvik::tokens {
namespace {

// Drives the counter with fake loaders that fail, so that load attempts, reports and fallback
// values can be checked without a vocabulary. Just the last test uses the real encoder, through
// the process-wide counter.
TEST(LazyTokenCounter, EmptyTextNeverLoads) {
    std::atomic<int> loads{0};
    LazyTokenCounter counter(
        [&]() -> std::expected<BpeEncoder, std::string> {
            ++loads;
            return std::unexpected("unused");
        },
        nullptr);
    EXPECT_EQ(counter.count(""), 0u);
    EXPECT_EQ(loads, 0);
}

TEST(LazyTokenCounter, FailedLoadWarnsOnceAndFallsBackForGood) {
    std::atomic<int> loads{0};
    std::atomic<int> warnings{0};
    LazyTokenCounter counter(
        [&]() -> std::expected<BpeEncoder, std::string> {
            ++loads;
            // The pause keeps the load running while other threads arrive, so they meet it
            // unfinished.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return std::unexpected("no vocabulary");
        },
        [&](const std::string& reason) {
            EXPECT_EQ(reason, "no vocabulary");
            ++warnings;
        });
    std::vector<std::uint64_t> counts(8);
    {
        // The jthreads join at the end of this scope, so all counts are written before they are
        // read. Each thread writes its own slot.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < counts.size(); ++i)
            threads.emplace_back([&, i] { counts[i] = counter.count("Hello world"); });
    }
    for (auto c : counts) EXPECT_EQ(c, 3u);  // 11 bytes / 4, rounded up
    EXPECT_EQ(counter.count("abcde"), 2u);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(warnings, 1);
}

TEST(LazyTokenCounter, LoadFailureIsOneTraceWarning) {
    trace::CaptureSink sink;
    // With no failure sink given, the default trace warning is used. Two counts follow, but just
    // one event may appear.
    LazyTokenCounter counter([]() -> std::expected<BpeEncoder, std::string> { return std::unexpected("corrupt"); });
    // 8 bytes give exactly 2, and the ninth byte below rounds up to 3.
    EXPECT_EQ(counter.count("abcdefgh"), 2u);
    EXPECT_EQ(counter.count("abcdefghi"), 3u);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, trace::Level::Warn);
    EXPECT_EQ(events[0].target, "orvik_agent::tokens");
    EXPECT_NE(events[0].message.find("characters/4"), std::string::npos);
    ASSERT_NE(events[0].field("error"), nullptr);
    EXPECT_EQ(*events[0].field("error"), "corrupt");
}

TEST(CountTokens, CountsWithCl100k) {
    EXPECT_EQ(count_tokens(""), 0u);
    EXPECT_EQ(count_tokens("Hello, world!"), 4u);
    // The marker is encoded as plain characters, giving 7 tokens rather than one special id.
    EXPECT_EQ(count_tokens("<|endoftext|>"), 7u);
}

}  // namespace
}  // namespace orvik::tokens
