// Tests of the top-level error report layout.
#include "error_report.hpp"

#include <gtest/gtest.h>

namespace orvik::cli {
namespace {

// A single cause is printed without a number and indented by four spaces. From two causes on they
// are numbered from 0, right-aligned in five columns, so with ": " the text starts at column
// seven, where "b2" continues "b". A line break in the message itself gets no indent.
TEST(ErrorReport, LaysOutCausesByTheirCount) {
    struct Case {
        CliError error;
        std::string report;
    } cases[] = {
        {{"boom", {}}, "Error: boom\n"},
        {{"two\nlines", {}}, "Error: two\nlines\n"},
        {{"failed to create agent session", {"configuration error: bad"}},
         "Error: failed to create agent session\n\nCaused by:\n    configuration error: bad\n"},
        {{"outer", {"first\nsecond"}}, "Error: outer\n\nCaused by:\n    first\n    second\n"},
        {{"outer", {"a", "b\nb2", "c"}}, "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       b2\n    2: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.report);
}

// Causes run from the outermost inwards: wrapping "middle", caused by "root", gives "middle",
// "root" under "top".
TEST(ErrorReport, ContextPutsTheErrorFirstInTheCauseChain) {
    const CliError inner{"middle", {"root"}};
    const CliError outer = inner.with_context("top");
    EXPECT_EQ(outer.message, "top");
    EXPECT_EQ(outer.causes, (std::vector<std::string>{"middle", "root"}));
}

}  // namespace
}  // namespace orvik::cli
