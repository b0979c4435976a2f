#include "json/writer.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace orvik::json {
namespace {

TEST(Writer, CompactDumpEscapesControlsAndReplacesBadUtf8) {
    nlohmann::json value = {{"z", "tab\there\x01\x7f\xC3\xA9"}, {"a", {1, nullptr, true}}, {"bad", "x\xFFy"}};
    EXPECT_EQ(dump(value), "{\"a\":[1,null,true],\"bad\":\"x\xEF\xBF\xBDy\",\"z\":\"tab\\there\\u0001\x7f\xC3\xA9\"}");
}

// The fast walk must write exactly what the library writes, byte for byte.
TEST(Writer, DumpMatchesTheLibrarysCompactForm) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control.push_back(char(c));
    // Escapes at every offset from a 16-byte boundary, between runs long and short.
    std::string shifting;
    for (int run = 0; run < 40; ++run) shifting += std::string(std::size_t(run), 'a') + "\"\\\n\x01" + "\xC3\xA9";
    const nlohmann::json cases[] = {
        nullptr,
        "",
        every_control + "\"/\\\x7f",
        shifting,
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

TEST(Writer, FindSpecialStopsAtTheFirstByteAStringMustEscape) {
    for (const char special : {'\0', '\x01', '\x1f', '"', '\\'}) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(20, 'a');
            text[at] = special;
            if (at + 1 < text.size()) text[at + 1] = '"';  // a later one does not count
            EXPECT_EQ(find_special(text), at) << int(special) << " at " << at;
        }
    }
    // Bytes that pass as they are, high bits and look-alikes of the special ones included.
    const std::string plain = " \x7f\x80\xA2\xDC\xFF\xC3\xA9\xE6\x96\x87 ~!#[]{}";
    EXPECT_EQ(find_special(plain + plain), 2 * plain.size());
    EXPECT_EQ(find_special(""), 0u);
}

// Written in pieces, the bytes are dump's; no piece grows far past the limit, however long the text.
TEST(Writer, PieceWriterWritesDumpsBytesInBoundedPieces) {
    std::string long_text;
    while (long_text.size() < 20000) long_text += "\xE6\x96\x87\"\x01 ok\n";
    const std::string texts[] = {
        "", "plain", "q\"b\\\x1f\x7f\xC3\xA9", long_text, long_text + "\xE6\x96", "\xFF" + long_text};
    for (const std::size_t limit : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
        for (const auto& text : texts) {
            std::string joined;
            std::size_t largest = 0;
            PieceWriter writer(limit, [&](std::string_view piece) {
                joined += piece;
                largest = std::max(largest, piece.size());
            });
            // Texts inside objects and arrays go in pieces too.
            const nlohmann::json value = {{"a", {text, nullptr, 2.5, true, nlohmann::json::object()}}, {"k", -1}, {"t", text}};
            writer.raw("[").string(text).raw(",").value(value).raw(",").value(nlohmann::json(text));
            writer.raw(",").dumped_string(value).raw("]");
            writer.finish();
            const nlohmann::json tree = {text, value, text, dump(value)};
            EXPECT_EQ(joined, dump(tree)) << "limit " << limit << ", text of " << text.size();
            EXPECT_EQ(dump_size(tree), dump(tree).size());
            EXPECT_EQ(dump_sized(tree), dump(tree));
            // An ill-formed text goes out whole, in the library's form.
            if (util::is_valid_utf8(text)) {
                EXPECT_LE(largest, 3 * limit + 16) << "limit " << limit;
            }
        }
    }
}

}  // namespace
}  // namespace orvik::json
