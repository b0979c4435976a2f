#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace orvik::json {
namespace {

TEST(Writer, CompactDumpEscapesControlsAndReplacesBadUtf8) {
    nlohmann::json value = {{"z", "tab\there\x01\x7f\xC3\xA9"}, {"a", {1, nullptr, true}}, {"bad", "x\xFFy"}};
    EXPECT_EQ(dump(value), "{\"a\":[1,null,true],\"bad\":\"x\xEF\xBF\xBDy\",\"z\":\"tab\\there\\u0001\x7f\xC3\xA9\"}");
}

TEST(Writer, RecordKeepsItsFieldOrderAndNestedDynamicObjectsStaySorted) {
    nlohmann::json dynamic = {{"b", 1}, {"a", 2}};
    RecordWriter record;
    record.field("type", "ToolCompleted").field("data", dynamic).field("id", 7);
    EXPECT_EQ(record.dump(), R"({"type":"ToolCompleted","data":{"a":2,"b":1},"id":7})");
}

}  // namespace
}  // namespace orvik::json
