// Failure records: argument summaries, exit codes, signatures, and the JSON line both ways.
#include "diagnostics/failure_event.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using orvik::diagnostics::exit_code_from_error;
using orvik::diagnostics::failure_event_line;
using orvik::diagnostics::failure_signature;
using orvik::diagnostics::FailureKind;
using orvik::diagnostics::parse_failure_event_line;
using orvik::sanitize::RedactionRoots;
using orvik::diagnostics::summarize_failure_arguments;
using orvik::diagnostics::ToolFailureEvent;

// Only the project root is set, so "/work/p" in a text is expected to come out as "<PROJECT>".
RedactionRoots project_roots() {
    RedactionRoots r;
    r.project_root = "/work/p";
    return r;
}

TEST(FailureEvent, ArgumentSummaries) {
    // The shell rows cover the subcommand pair, case in tool and command names, both line endings,
    // an empty first line and a command that is not a string. The others cover member priority,
    // then the JSON fallback for an object and for an array.
    const struct {
        const char* tool;
        json arguments;
        std::string expected;
    } cases[] = {
        {"shell", {{"command", "git  status --short"}}, "git status"},
        {"Bash", {{"command", "Git status"}}, "Git"},
        {"bash", {{"command", "ls -la\nrm -rf x"}}, "ls"},
        {"PowerShell", {{"command", "cargo\r\nbuild"}}, "cargo"},
        {"Bash", {{"command", "\nmake"}}, ""},
        {"Bash", {{"command", 5}, {"path", "src"}}, "src"},
        {"Bash", {{"command", 5}}, R"({"command":5})"},
        {"Read", {{"path", 5}, {"query", "x"}}, "x"},
        {"Read", {{"file_path", "/work/p/a.txt"}, {"path", "b"}}, "<PROJECT>/a.txt"},
        {"Edit", {{"z", 1}, {"a", "two words"}}, R"({"a":"two words","z":1})"},
        {"Glob", json::array({1, 2}), "[1,2]"},
    };
    // The error text "e" is a filler, as only the argument summary is compared. The streamed tool
    // and arguments show which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(summarize_failure_arguments(project_roots(), c.tool, c.arguments, "e").argument_summary, c.expected)
            << c.tool << " " << c.arguments.dump();
}

TEST(FailureEvent, ArgumentSummaryIsCutAfterSanitising) {
    // The raw path is far past 240 characters; cut first, the project root
    // would have been split and left in the clear.
    const std::string long_name(300, 'n');
    // The root alone is 256 characters, "/work/" plus 250, so a cut at 240 made first would fall
    // inside it.
    RedactionRoots r;
    r.project_root = "/work/" + std::string(250, 'p');
    const auto summary =
        summarize_failure_arguments(r, "Read", {{"file_path", r.project_root + "/" + long_name}}, "e").argument_summary;
    // "<PROJECT>/" takes 10 of the 240 characters, which leaves room for 230 of the 300 letters.
    // The marker comes on top of the limit.
    EXPECT_EQ(summary, "<PROJECT>/" + std::string(230, 'n') + "<truncated>");
}

TEST(FailureEvent, ErrorSummaryIsSanitisedThenCut) {
    // The root prefix shows the order of the steps, and the 3000 letters take the text past the
    // limit of 2000.
    const std::string error = "/work/p/" + std::string(3000, 'x');
    const auto summary = summarize_failure_arguments(project_roots(), "Read", json::object(), error).error_summary;
    // 10 characters of placeholder and slash plus 1990 letters make 2000, with the marker added
    // after them.
    EXPECT_EQ(summary, "<PROJECT>/" + std::string(1990, 'x') + "<truncated>");
}

TEST(FailureEvent, ExitCodes) {
    // The rows cover signs, a missing bracket, a text holding both phrases, and values that must
    // give nothing: None, letters, an empty pair of brackets, a leading space and a number past 32
    // bits.
    const struct {
        std::string error;
        std::optional<std::int32_t> code;
    } cases[] = {
        {"failed: exit code Some(-1)", -1},
        {"exit code Some(+5)", 5},
        {"exit code Some(12", 12},
        {"Command failed with exit code Some(127)\nstdout:", 127},
        {"Command failed with exit code 2\nstdout:\nstderr:", 2},
        {"Command failed with exit code -9", -9},
        {"exit code None", std::nullopt},
        {"Command failed with exit code None\nstdout:", std::nullopt},
        {"exit code Some(abc)", std::nullopt},
        {"exit code Some(4294967296)", std::nullopt},
        {"exit code Some()", std::nullopt},
        {"exit code Some(+-5)", std::nullopt},
        {"exit code Some( 5)", std::nullopt},
        {"no code here", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_code_from_error(c.error), c.code) << c.error;
}

TEST(FailureEvent, SignatureUsesTheFirstErrorLine) {
    // The first line loses its outer spaces and its carriage return, and "more" on the second line
    // does not appear.
    EXPECT_EQ(failure_signature("Bash", FailureKind::ExecutionError, -1, "make", "  boom: here \r\nmore"),
              "Bash:execution_error:exit=-1:make:boom: here");
    // Without an exit code the ":exit=" part is left out entirely. The colon in "a:b" stays as it
    // is, and the error line is cut at the default limit of 240.
    EXPECT_EQ(failure_signature("Read", FailureKind::ToolNotFound, std::nullopt, "a:b", std::string(300, 'e')),
              "Read:tool_not_found:a:b:" + std::string(240, 'e') + "<truncated>");
}

TEST(FailureEvent, CreateSanitisesEveryTextAndFlattensTheError) {
    // The root or a key-like word is placed in the session id, call id, tool name and arguments,
    // so a field stored without sanitising would show. The exit code stands on the error's second
    // line.
    orvik::executor::ToolFailureEvent failure{"sess /work/p",
                                              7,
                                              "call sk-abcdef",
                                              "Read /work/p",
                                              FailureKind::ExecutionError,
                                              {{"file_path", "/work/p/x"}},
                                              "line one\n    line two: exit code Some(3)",
                                              "/work/p",
                                              {}};
    // A fixed time is passed in place of the default current time, so the timestamp can be
    // compared exactly.
    const auto e = ToolFailureEvent::create(failure, project_roots(),
                                            std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000));
    EXPECT_EQ(e.timestamp_unix_secs, 1700000000u);
    EXPECT_EQ(e.session_id, "sess <PROJECT>");
    EXPECT_EQ(e.tool_call_id, "call <SECRET>");
    EXPECT_EQ(e.tool_name, "Read <PROJECT>");
    EXPECT_EQ(e.turn_id, 7u);
    EXPECT_EQ(e.argument_summary, "<PROJECT>/x");
    // The line feed and the indent after it collapse to one space.
    EXPECT_EQ(e.error_summary, "line one line two: exit code Some(3)");
    EXPECT_EQ(e.exit_code, 3);
    // The flattened error has no line feed left, so its "first line" is the whole text and the
    // signature includes the second line too.
    EXPECT_EQ(e.signature, "Read <PROJECT>:execution_error:exit=3:<PROJECT>/x:line one line two: exit code Some(3)");

    // One hour before the epoch is -3600 seconds, which must be stored as 0 and not wrap around.
    const auto before_epoch = ToolFailureEvent::create(failure, project_roots(),
                                                       std::chrono::system_clock::time_point{} - std::chrono::hours(1));
    EXPECT_EQ(before_epoch.timestamp_unix_secs, 0u);
}

TEST(FailureEvent, JsonLineRoundTrip) {
    // The quote, the backslash and the line feed each need escaping in JSON, and the empty exit
    // code must be written as null.
    ToolFailureEvent e{12, "s", 3, "c", "Read", FailureKind::PermissionDenied, "a\"b", "e\\f\n", std::nullopt, "sig"};
    const std::string line = failure_event_line(e);
    EXPECT_EQ(line, R"({"timestamp_unix_secs":12,"session_id":"s","turn_id":3,"tool_call_id":"c","tool_name":"Read",)"
                    R"("failure_kind":"permission_denied","argument_summary":"a\"b","error_summary":"e\\f\n",)"
                    R"("exit_code":null,"signature":"sig"})"
                    "\n");
    // The line is parsed with its trailing line feed still on it, so the reader has to accept one.
    EXPECT_EQ(parse_failure_event_line(line), e);
    // The lowest 32-bit value must survive both directions, which checks the lower bound of the
    // range test.
    e.exit_code = -2147483648;
    EXPECT_EQ(parse_failure_event_line(failure_event_line(e)), e);
}

TEST(FailureEvent, ReadingLines) {
    // Holds the required members except the failure kind and the timestamp; each case supplies
    // those two, or leaves one out, through `extra`.
    const std::string rest =
        R"("session_id":"s","turn_id":3,"tool_call_id":"c","tool_name":"T","argument_summary":"a",)"
        R"("error_summary":"e","signature":"g")";
    auto line = [&](std::string extra) { return "{" + rest + "," + extra + "}"; };
    // Also checks that an unknown member is ignored, that the order is free and that a line
    // without `exit_code` is accepted.
    const auto ok =
        parse_failure_event_line(line(R"("failure_kind":"execution_panic","other":[1],"timestamp_unix_secs":1)"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->failure_kind, FailureKind::ExecutionPanic);
    EXPECT_FALSE(ok->exit_code);

    // `error` is only a part of the expected message. In the last row `turn_id` is already in
    // `rest`, so adding it again makes the duplicate; 2147483648 is one past the highest allowed
    // exit code.
    const struct {
        std::string extra;
        std::string error;
    } bad[] = {
        {R"("failure_kind":"oops","timestamp_unix_secs":1)", "unknown variant `oops` for `failure_kind`"},
        {R"("failure_kind":"execution_error","timestamp_unix_secs":-1)", "invalid value for `timestamp_unix_secs`"},
        {R"("failure_kind":"execution_error","timestamp_unix_secs":1.5)", "invalid value for `timestamp_unix_secs`"},
        {R"("failure_kind":"execution_error")", "missing field `timestamp_unix_secs`"},
        {R"("failure_kind":"execution_error","timestamp_unix_secs":1,"exit_code":2147483648)", "`exit_code`"},
        {R"("failure_kind":"execution_error","timestamp_unix_secs":1,"exit_code":"1")", "`exit_code`"},
        {R"("failure_kind":"execution_error","timestamp_unix_secs":1,"turn_id":4)", "duplicate field `turn_id`"},
    };
    for (const auto& c : bad) {
        const auto parsed = parse_failure_event_line(line(c.extra));
        // Stops the test here if the line was accepted, because reading error() from a result that
        // holds a value is not allowed.
        ASSERT_FALSE(parsed) << c.extra;
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
    // A line that breaks off inside a key must fail to parse. The message is left unchecked.
    EXPECT_FALSE(parse_failure_event_line(R"({"timestamp_unix_secs":1,"session)"));
}

}  // namespace
