// The DevTools reader: messages bounded by their leading key while they arrive.
#include "browser/cdp_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvik::browser {
namespace {

using nlohmann::json;

// Feeds `text` and its NUL in pieces of 64 KB, as the pipe delivers them.
void feed_in_pieces(CdpReader& reader, const std::string& text) {
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < text.size(); at += kPiece) reader.feed(std::string_view(text).substr(at, kPiece));
    reader.feed(std::string_view("\0", 1));
}

std::vector<json> taken(CdpReader& reader) {
    std::vector<json> out;
    for (auto& text : reader.messages()) out.push_back(json::parse(text));
    reader.messages().clear();
    return out;
}

// A page's console messages and exceptions are dropped as they arrive, never held whole, while a large reply is kept.
TEST(CdpReader, UnusedEventsAreDroppedWhileReplyStaysWhole) {
    CdpReader reader;
    const std::string big(8 << 20, 'x');
    feed_in_pieces(reader, json{{"method", "Runtime.consoleAPICalled"},
                                {"params", {{"args", {{{"type", "string"}, {"value", big}}}}}},
                                {"sessionId", "S1"}}
                               .dump());
    feed_in_pieces(
        reader,
        json{{"method", "Runtime.exceptionThrown"}, {"params", {{"exceptionDetails", {{"text", big}}}}}}.dump());
    EXPECT_LT(reader.held_high_water(), std::size_t(128 << 10));
    EXPECT_TRUE(reader.messages().empty());

    feed_in_pieces(reader, json{{"id", 7}, {"result", {{"data", big}}}}.dump());
    reader.feed(R"({"method":"Target.targetCrashed","params":{"targetId":"T","status":"crashed"}})" +
                std::string(1, '\0'));
    const auto messages = taken(reader);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["result"]["data"].get_ref<const std::string&>().size(), big.size());
    EXPECT_EQ(messages[1]["params"]["status"], "crashed");
}

// An event the client must answer that is over its bound becomes a short
// stand-in with the ids from its head and tail.
TEST(CdpReader, EventsOverTheBoundThatNeedAnAnswerLeaveAStandIn) {
    const std::string big(CdpReader::kEventLimit + 1, 'm');
    const struct {
        std::string text;
        json expected;
    } cases[] = {
        {R"({"method":"Page.javascriptDialogOpening","params":{"url":"http://x/","message":")" + big +
             R"(","type":"beforeunload","hasBrowserHandler":true},"sessionId":"AB12"})",
         {{"method", "Page.javascriptDialogOpening"},
          {"params", {{"type", "beforeunload"}}},
          {"sessionId", "AB12"},
          {"orvik_cut", true}}},
        {R"({"method":"Page.javascriptDialogOpening","params":{"message":")" + big + R"(","type":"alert"}})",
         {{"method", "Page.javascriptDialogOpening"}, {"params", {{"type", "alert"}}}, {"orvik_cut", true}}},
        {R"({"method":"Fetch.requestPaused","params":{"requestId":"interception-job-4.0","request":{"url":"http://127.0.0.1:9/","postData":")" +
             big + R"("}},"sessionId":"CD34"})",
         {{"method", "Fetch.requestPaused"},
          {"params", {{"requestId", "interception-job-4.0"}}},
          {"sessionId", "CD34"},
          {"orvik_cut", true}}},
        {R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F","url":"http://x/?)" + big +
             R"("}},"sessionId":"EF56"})",
         {{"method", "Page.frameNavigated"}, {"params", json::object()}, {"sessionId", "EF56"}, {"orvik_cut", true}}},
    };
    for (const auto& c : cases) {
        CdpReader reader;
        feed_in_pieces(reader, c.text);
        const auto messages = taken(reader);
        ASSERT_EQ(messages.size(), 1u) << c.expected.dump();
        EXPECT_EQ(messages[0], c.expected);
        EXPECT_LT(reader.held_high_water(), CdpReader::kEventLimit + (128 << 10));
    }
}

// Text that is no event is left to the JSON reader, whatever it holds; a kept event is passed on as it came.
TEST(CdpReader, OtherTextIsPassedOn) {
    CdpReader reader;
    for (std::string text :
         {std::string("[1,2]"), std::string(" { \"method\" : \"Target.targetDestroyed\" , \"params\":{}}"),
          std::string("{\"id\":1}"), std::string(), std::string("not json")}) {
        reader.feed(text);
        reader.feed(std::string_view("\0", 1));
        ASSERT_EQ(reader.messages().size(), 1u) << text;
        EXPECT_EQ(reader.messages().front(), text);
        reader.messages().clear();
    }
}

}  // namespace
}  // namespace orvik::browser
