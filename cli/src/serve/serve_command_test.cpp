// The daemon's command reader: accepted forms and the exact error texts with their positions.
#include "serve/serve_command.hpp"

#include <gtest/gtest.h>

namespace {

using orvik::cli::parse_serve_command;
using orvik::cli::ServeCommandLine;

// Runs tables of input lines through the command reader and compares whole results: the full
// record for accepted lines, the full error text with its column for refused ones. In the expected
// records an empty pair of braces means an absent field, which is also what a null gives. The
// third row packs several cases together: an unknown key appears twice, and its first value holds
// a nested `cmd` and a brace inside a string, none of which may disturb the real `cmd`.
TEST(ServeCommand, AcceptedForms) {
    const struct {
        const char* line;
        ServeCommandLine command;
    } cases[] = {
        {R"({"cmd":"run","prompt":"hi"})", {"run", "hi", {}, {}}},
        {R"({"cmd":"run","prompt":null,"decision":null,"tool_call_id":null})", {"run", {}, {}, {}}},
        {R"({"x":{"cmd":[1,{"y":"}"}]},"cmd":"quit","x":2})", {"quit", {}, {}, {}}},
        {R"({ "cmd" : "_approve" , "decision" : "y" , "tool_call_id" : "c1" })", {"_approve", {}, "c1", "y"}},
        {R"(["run","p"])", {"run", "p", {}, {}}},
        {R"(["quit"])", {"quit", {}, {}, {}}},
        {R"(["_approve",null,null,"yes"])", {"_approve", {}, {}, "yes"}},
        {R"({"cmd":"run","prompt":"a \"q\" \\ \u00e9"})", {"run", "a \"q\" \\ \u00e9", {}, {}}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_serve_command(c.line);
        ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.command) << c.line;
    }
}

// Pins down messages and columns, which depend on the kind of error. A wrong scalar is placed just
// past its end, a wrong container at its start, a duplicate after its key. Lines with broken
// syntax are checked only for carrying a position, since their wording comes from the JSON reader.
TEST(ServeCommand, Errors) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {R"({"prompt":"x"})", "missing field `cmd` at line 1 column 14"},
        {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd` at line 1 column 17"},
        {"[]", "invalid length 0, expected struct ServeCommand with 4 elements at line 1 column 2"},
        {R"("hello")", "invalid type: string \"hello\", expected struct ServeCommand at line 1 column 7"},
        {"5", "invalid type: integer `5`, expected struct ServeCommand at line 1 column 1"},
        {R"({"cmd":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"cmd":"run","prompt":true})", "invalid type: boolean `true`, expected a string at line 1 column 27"},
        {R"({"cmd":"run","tool_call_id":7})", "invalid type: integer `7`, expected a string at line 1 column 30"},
        {R"({"cmd":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"cmd":["a"]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"(["a","b","c","d","e"])", "trailing characters at line 1 column 18"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_serve_command(c.line);
        ASSERT_FALSE(parsed.has_value()) << c.line;
        EXPECT_EQ(parsed.error(), c.error) << c.line;
    }
    // Syntax errors are the JSON reader's own, with its position.
    for (const char* line : {"/", "{\"cmd\":\"run\"} x", "{\"cmd\":"}) {
        auto parsed = parse_serve_command(line);
        ASSERT_FALSE(parsed.has_value()) << line;
        EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
    }
}

}  // namespace
