#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "trace/capture_sink.hpp"

namespace orvik::trace {
namespace {

TEST(Trace, NothingIsRecordedWithoutASink) {
    EXPECT_FALSE(is_enabled());
    warn("orvik_agent::test", "unseen", {{"n", 1}});
    CaptureSink sink;
    EXPECT_TRUE(is_enabled());
    EXPECT_TRUE(sink.events().empty());
}

TEST(Trace, CapturedEventsKeepLevelTargetMessageAndFields) {
    CaptureSink sink;
    warn("orvik_agent::runtime::session", "hint resolved", {{"iteration", 2}, {"hint", "Thinking"}});
    info("orvik_agent::runtime::provider_call", "built system prompt");
    ASSERT_EQ(sink.events().size(), 2u);
    auto event = sink.find("hint resolved", Level::Warn);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "orvik_agent::runtime::session");
    EXPECT_EQ(*event->field("iteration"), 2);
    EXPECT_EQ(*event->field("hint"), "Thinking");
    EXPECT_EQ(event->field("absent"), nullptr);
    EXPECT_FALSE(sink.find("hint resolved", Level::Info));
    EXPECT_EQ(level_name(sink.events()[1].level), "INFO");
}

TEST(Trace, NestedSinksRestoreTheOuterOneAndThreadsAllArrive) {
    CaptureSink outer;
    {
        CaptureSink inner;
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 100; ++i) debug("orvik_agent::test", "tick");
            });
        threads.clear();
        EXPECT_EQ(inner.count("tick"), 400u);
    }
    error("orvik_agent::test", "after");
    EXPECT_EQ(outer.count("tick"), 0u);
    EXPECT_EQ(outer.count("after"), 1u);
}

}  // namespace
}  // namespace orvik::trace
