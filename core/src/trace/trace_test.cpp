/*
 * Events sent through the level functions are read back from a CaptureSink, which receives them
 * from its construction until its scope ends. That scoping is the state the tests share, so each
 * sink is a local and its position among the emitting calls decides what it sees. The checks go
 * from silence with no sink, through the stored parts of an event and the JSON kind of its fields,
 * to nested sinks fed by several threads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "trace/capture_sink.hpp"

namespace orvik::trace {
namespace {

TEST(Trace, NothingIsRecordedWithoutASink) {
    // Holds only while no other sink is alive in the process, so a sink that outlived its own test
    // would break this one.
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
    // field() gives a pointer that is null for an unknown name, as the "absent" check shows, so a
    // lost field would crash here instead of failing.
    EXPECT_EQ(*event->field("iteration"), 2);
    EXPECT_EQ(*event->field("hint"), "Thinking");
    EXPECT_EQ(event->field("absent"), nullptr);
    EXPECT_FALSE(sink.find("hint resolved", Level::Info));
    EXPECT_EQ(sink.events()[1].level, Level::Info);
}

// The JSON of every kind of field value is the JSON the value itself makes,
// down to the number kind (integer, unsigned, float), which a dump shows.
TEST(Trace, FieldsBecomeTheJsonOfTheirValues) {
    const std::string text = "owned", empty_text;
    const std::vector<std::string> list = {"a:1 chars", "b:2 chars"}, empty_list;
    const std::optional<std::uint64_t> some_count = 7, no_count;
    const std::optional<std::string> some_model = "m1", no_model;
    const nlohmann::json object = {{"k", {1, 2}}};
    // nlohmann::json keeps signed and unsigned integers as different types. Both short types
    // promote to int in arithmetic, so the unsigned one must not arrive as a signed number.
    const short small = -3;
    const unsigned short small_unsigned = 3;
    const struct {
        Field field;
        nlohmann::json expected;
    } cases[] = {
        {{"null", nullptr}, nlohmann::json(nullptr)},
        {{"nullopt", std::nullopt}, nlohmann::json(nullptr)},
        {{"bool", true}, nlohmann::json(true)},
        {{"short", small}, nlohmann::json(small)},
        {{"unsigned short", small_unsigned}, nlohmann::json(small_unsigned)},
        {{"int", -2}, nlohmann::json(-2)},
        {{"int64 min", std::numeric_limits<std::int64_t>::min()},
         nlohmann::json(std::numeric_limits<std::int64_t>::min())},
        {{"unsigned", 2u}, nlohmann::json(2u)},
        {{"size_t", std::size_t{5}}, nlohmann::json(std::size_t{5})},
        {{"uint64 max", std::numeric_limits<std::uint64_t>::max()},
         nlohmann::json(std::numeric_limits<std::uint64_t>::max())},
        {{"double", 0.25}, nlohmann::json(0.25)},
        {{"literal", "lit"}, nlohmann::json("lit")},
        {{"view", std::string_view("view")}, nlohmann::json(std::string_view("view"))},
        {{"string", text}, nlohmann::json(text)},
        {{"empty string", empty_text}, nlohmann::json(empty_text)},
        {{"strings", list}, nlohmann::json(list)},
        {{"no strings", empty_list}, nlohmann::json(empty_list)},
        {{"some count", some_count}, nlohmann::json(*some_count)},
        {{"no count", no_count}, nlohmann::json(nullptr)},
        {{"some model", some_model}, nlohmann::json(*some_model)},
        {{"no model", no_model}, nlohmann::json(nullptr)},
        {{"json", object}, object},
    };
    CaptureSink sink;
    for (const auto& c : cases) {
        info("orvik_agent::test", "field", {c.field});
        const auto events = sink.events();
        // The sink is shared by all cases, so the newest event is the last one. The local list
        // keeps the pointed-to value alive for the checks.
        const auto* value = events.back().field(c.field.name);
        ASSERT_NE(value, nullptr) << c.field.name;
        // json(2) and json(2u) both dump as 2, so the text alone would miss a change of
        // signedness.
        EXPECT_EQ(value->type(), c.expected.type()) << c.field.name;
        EXPECT_EQ(value->dump(), c.expected.dump()) << c.field.name;
    }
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
        // Destroying a jthread joins it, so all 4 x 100 = 400 events are in before the count.
        // Counting earlier would race with the threads.
        threads.clear();
        EXPECT_EQ(inner.count("tick"), 400u);
    }
    error("orvik_agent::test", "after");
    EXPECT_EQ(outer.count("tick"), 0u);
    EXPECT_EQ(outer.count("after"), 1u);
}

}  // namespace
}  // namespace orvik::trace
