// Tool-result truncation: the per-result limit, the message total and the untouched cases.
#include "compaction/truncation.hpp"

#include <gtest/gtest.h>

namespace orvik::compaction {
namespace {

ToolResult result(std::string id, nlohmann::json content) { return {std::move(id), "Read", std::move(content), false}; }

// std::get throws on any block that is not a ToolResult, so a stray block fails the test instead
// of being skipped.
std::vector<nlohmann::json> contents(const Message& m) {
    std::vector<nlohmann::json> out;
    for (const auto& b : m.blocks) out.push_back(std::get<ToolResult>(b).content);
    return out;
}

// The total is unlimited here, so only the per-result pass can act.
TEST(Truncation, PerResultLimit) {
    struct Row {
        nlohmann::json content;
        std::uint64_t limit;
        bool truncated;
        // `preview` and `original` are read only for rows with `truncated` set.
        std::string preview;
        std::uint64_t original;
    };
    // The last row shows both units: {"k":"ééé"} is 14 bytes and so over 7, yet its preview keeps
    // 7 characters, which are 8 bytes.
    const Row rows[] = {
        {std::string(10, 'a'), 12, false, "", 0},               // "aaaaaaaaaa" is 12 bytes with quotes
        {std::string(11, 'a'), 12, true, "\"aaaaaaaaaaa", 13},  // quotes count and show
        {nlohmann::json{{"k", "é"}}, 5, true, "{\"k\":", 10},
        {nlohmann::json{{"k", "ééé"}}, 7, true, "{\"k\":\"é", 14},  // cut by characters, not bytes
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content.dump());
        auto out = truncate_message_contents(Message::tool_results({result("a", row.content)}), row.limit, kUnlimited);
        EXPECT_EQ(out.truncated, row.truncated);
        if (!row.truncated) {
            EXPECT_EQ(contents(out.message)[0], row.content);
            continue;
        }
        EXPECT_EQ(
            contents(out.message)[0],
            (nlohmann::json{{"original_char_count", row.original}, {"preview", row.preview}, {"truncated", true}}));
        // The comparison above ignores how the object is written out; this checks that
        // `original_char_count` comes first in the text.
        EXPECT_EQ(contents(out.message)[0].dump().substr(0, 22), "{\"original_char_count\"");
    }
}

TEST(Truncation, DefaultLimitOneByteOver) {
    // The two quotes bring the text to exactly the limit, and a result at the limit is left alone.
    const std::string text(49998, 'x');  // 50000 bytes rendered
    auto fits = truncate_message_contents(Message::tool_results({result("a", text)}), 50000, 300000);
    EXPECT_FALSE(fits.truncated);
    auto over = truncate_message_contents(Message::tool_results({result("a", text + "y")}), 50000, 300000);
    ASSERT_TRUE(over.truncated);
    const auto c = contents(over.message)[0];
    EXPECT_EQ(c["original_char_count"], 50001);
    // The 50000 characters are the opening quote and the whole text with its "y"; only the closing
    // quote is lost.
    EXPECT_EQ(c["preview"].get<std::string>().size(), 50000u);
    // Shortening replaces the content only, so the result still answers its call.
    EXPECT_EQ(std::get<ToolResult>(over.message.blocks[0]).tool_call_id, "a");
}

TEST(Truncation, TotalTakesExcessFromLongestFirstInMessageOrder) {
    // Ten equal results of 1002 rendered bytes: 10020 in all, limit 9000, excess 1020.
    std::vector<ToolResult> results;
    // Each result repeats its own letter, so a mix-up of results would show. Their equal lengths
    // make the outcome depend on the stable sort.
    for (int i = 0; i < 10; ++i) results.push_back(result(std::to_string(i), std::string(1000, 'a' + i)));
    auto out = truncate_message_contents(Message::tool_results(results), kUnlimited, 9000);
    ASSERT_TRUE(out.truncated);
    const auto c = contents(out.message);
    // The first gives up 902 (down to 100), the second the remaining 118.
    EXPECT_EQ(c[0]["original_char_count"], 1002);
    EXPECT_EQ(c[0]["preview"].get<std::string>().size(), 100u);
    EXPECT_EQ(c[1]["preview"].get<std::string>().size(), 1002u - 118u);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(c[i], results[i].content) << i;
}

// The short result stands first in the message, so giving in message order would fail here. The
// rendered lengths are 302 and 602, 904 in all, which leaves an excess of 104 for the second
// result alone.
TEST(Truncation, LongestResultGivesFirst) {
    std::vector<ToolResult> results = {result("s", std::string(300, 's')), result("l", std::string(600, 'l'))};
    auto out = truncate_message_contents(Message::tool_results(results), kUnlimited, 800);
    ASSERT_TRUE(out.truncated);
    const auto c = contents(out.message);
    EXPECT_EQ(c[0], results[0].content);
    EXPECT_EQ(c[1]["original_char_count"], 602);
    EXPECT_EQ(c[1]["preview"].get<std::string>().size(), 602u - 104u);
}

TEST(Truncation, AllowanceForPreviewObjects) {
    // The per-result pass turns the first into a preview object; that object
    // adds 80 to the excess of the total pass, and the longest gives first.
    std::vector<ToolResult> results = {result("a", std::string(500, 'a')), result("b", std::string(150, 'b'))};
    // The first result renders to 502 bytes, over 200, and becomes a preview; the second, at 152,
    // passes.
    auto out = truncate_message_contents(Message::tool_results(results), 200, 400);
    ASSERT_TRUE(out.truncated);
    // Rebuilds what the first pass leaves: the opening quote and 199 letters make up the 200
    // characters. Written out, the object is 258 bytes, still longer than the other result.
    const std::string first_text = nlohmann::json{
        {"original_char_count", 502},
        {"preview", "\"" + std::string(199, 'a')},
        {"truncated", true}}.dump();
    // 258 + 152 + 80 - 400 = 90, so the first result keeps 168 characters of its object's text.
    const std::uint64_t excess = first_text.size() + 152 + 80 - 400;
    const auto c = contents(out.message);
    // The count is the 258 bytes of the first preview object, not the 502 of the original content,
    // because the second pass shortens the rendered object.
    EXPECT_EQ(c[0], (nlohmann::json{{"original_char_count", first_text.size()},
                                    {"preview", first_text.substr(0, first_text.size() - excess)},
                                    {"truncated", true}}));
    EXPECT_EQ(c[1], results[1].content);
}

// Each result renders to 92 bytes, 184 together and over 100, but neither is above the least that
// is kept. Nothing is cut, and the flag only tells that the total was exceeded.
TEST(Truncation, SmallResultsOverTotalKeepContentButReportTruncated) {
    std::vector<ToolResult> results = {result("a", std::string(90, 'a')), result("b", std::string(90, 'b'))};
    auto out = truncate_message_contents(Message::tool_results(results), kUnlimited, 100);
    EXPECT_TRUE(out.truncated);
    EXPECT_EQ(contents(out.message), (std::vector<nlohmann::json>{results[0].content, results[1].content}));
}

TEST(Truncation, UnchangedCases) {
    auto msg = Message::tool_results({result("a", "short")});
    EXPECT_FALSE(truncate_message_contents(msg, kUnlimited, kUnlimited).truncated);
    EXPECT_FALSE(truncate_message_contents(msg, 50000, 300000).truncated);
    // The message holds a text block and no tool result, so even limits of 10 leave it whole.
    auto text_only = truncate_message_contents(Message::user(std::string(100000, 'x')), 10, 10);
    EXPECT_FALSE(text_only.truncated);
    EXPECT_EQ(text_only.message, Message::user(std::string(100000, 'x')));
}

}  // namespace
}  // namespace orvik::compaction
