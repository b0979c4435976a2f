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

// The fast walk must write exactly what the library writes, byte for byte.
TEST(Writer, DumpMatchesTheLibrarysCompactForm) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control.push_back(char(c));
    const nlohmann::json cases[] = {
        nullptr,
        "",
        every_control + "\"/\\\x7f",
        "\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80 end",
        "cut \xE6\x96 and lone \x80 and overlong \xC0\xAF",
        {{"b\n", {1.5, -2, 18446744073709551615ull, 1e300, 0.1}}, {"a", nlohmann::json::object()}},
        {{"k\xFF", "v"}, {"list", {nlohmann::json::array(), {{"x", false}}, "s"}}},
        nlohmann::json::binary({1, 2, 3}),
    };
    for (const auto& value : cases) {
        EXPECT_EQ(dump(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << value.type_name();
    }
    OrderedJson ordered = {{"z", "last\tfirst"}, {"a", {{"y", 1}, {"b", 2}}}};
    EXPECT_EQ(dump(ordered), ordered.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(Writer, AppendStringWritesOneJsonString) {
    std::string out = "x=";
    append_string(out, "a\"b\nc");
    append_string(out, "\xFF");
    EXPECT_EQ(out, "x=\"a\\\"b\\nc\"\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace orvik::json
