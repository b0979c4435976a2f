// Tests for reading driver names out of gitattributes text.
#include "git/attributes.hpp"

#include <gtest/gtest.h>

namespace orvik::git {
namespace {

// Runs attribute_drivers over a table of gitattributes texts and compares whole vectors, so order
// and repeats count as well as names. In the last row x is set on two lines yet expected once,
// before y, and no newline ends the text.
TEST(GitAttributes, DriverNames) {
    struct Case {
        const char* text;
        std::vector<std::string> drivers;
    } cases[] = {
        {"*.txt diff=evil filter=lfs -text\n", {"evil", "lfs"}},
        {"# *.c filter=no\n\n   *.c\tfilter=tabbed\r\n", {"tabbed"}},
        {"\"name with filter=no space\" diff=quoted\n", {"quoted"}},
        {"\"a\\\"b filter=no\" filter=escaped\n", {"escaped"}},
        {"[attr]mine filter=macro diff=macro\n*.x mine\n", {"macro"}},
        {"*.bin merge=union -diff !filter binary\n*.y diff= filter\n", {}},
        {"*.a filter=x\n*.b filter=x diff=y", {"x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(attribute_drivers(c.text), c.drivers) << c.text;
}

}  // namespace
}  // namespace orvik::git
