#include "bash_security/sed_script.hpp"

#include <gtest/gtest.h>

namespace orvik::bash_security {
namespace {

TEST(SedScript, WritesOrRuns) {
    const std::pair<std::string_view, bool> cases[] = {
        // Reads and prints only.
        {"p", false},
        {"1p", false},
        {"$!N;P;D", false},
        {"s/a/b/g", false},
        {"s/w/e/2p", false},
        {"s,a\\,w,b,", false},
        {"s/a/b/I", false},
        {"y/abc/xyz/", false},
        {"/foo/d", false},
        {"\\%w%d", false},
        {"1~2d", false},
        {"0,/re/d", false},
        {"/a/,+3p", false},
        {"3,$ !p", false},
        {"/x/{s/a/b/;p}", false},
        {"a\\\nappended w text", false},
        {"1i inserted; w not a command", false},
        {":top\nN;b top", false},
        {"r other.txt", false},
        {"# w comment\np", false},
        {"q5", false},
        {"", false},
        // Writes, runs, or cannot be followed.
        {"w out", true},
        {"1w out", true},
        {"W out", true},
        {"$!w out", true},
        {"/x/ !w out", true},
        {"e", true},
        {"1e date", true},
        {"s/a/b/w out", true},
        {"s/a/b/gw out", true},
        {"s/a/b/e", true},
        {"s|a|b|pe", true},
        {"p;w out", true},
        {"{p};w out", true},
        {"/x/{\nw out\n}", true},
        {"s/a/b", true},
        {"s/a\\/b/c", true},
        {"pw", true},
        {"k", true},
        {"y/ab/c", true},
        // A label ends at a blank, ";", "}" or "#"; what follows is a command.
        {"bx w out", true},
        {":a w out", true},
        {"tx\tw out", true},
        {"v 4.2 w out", true},
        {"/a/{bx};:x;p", false},
        {":x#w comment\np", false},
        // The delimiter inside a bracket expression does not end the regex.
        {"s/[/]/#/w out", true},
        {"\\%[%p;#]%w out", true},
        {"s/[]/]/#/w out", true},
        {"s/[^]/]/#/w out", true},
        {"s/[[:alpha:]/]/#/w out", true},
        {"s/[[./.]]/#/w out", true},
        {"s][]]]#]w out", true},
        {"s/[/]/_/g", false},
        {"s/[a\\]/#/", false},
        {"s[a[b[", false},
        {"s/[[:alpha:]/x/", true},
        {"/unterminated", true},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(sed_script_writes_or_runs(script), expected) << script;
}

}  // namespace
}  // namespace orvik::bash_security
