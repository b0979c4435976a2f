/*
 * Checks that RecordWriter keeps fields in the order they were added, while a nested
 * nlohmann::json object keeps its sorted keys.
 */
#include "json/record_writer.hpp"

#include <gtest/gtest.h>

namespace orvik::json {
namespace {

TEST(RecordWriter, KeepsItsFieldOrderAndNestedDynamicObjectsStaySorted) {
    nlohmann::json dynamic = {{"b", 1}, {"a", 2}};
    RecordWriter record;
    record.field("type", "ToolCompleted").field("data", dynamic).field("id", 7);
    EXPECT_EQ(record.dump(), R"({"type":"ToolCompleted","data":{"a":2,"b":1},"id":7})");
}

}  // namespace
}  // namespace orvik::json
