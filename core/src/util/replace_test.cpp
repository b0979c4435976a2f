// Replacing occurrences: overlap, first-only, empty needles and growing over neighbours.
#include "util/replace.hpp"

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

TEST(Replace, Occurrences) {
    struct Case {
        std::string_view text, needle, with;
        ReplaceOptions options;
        std::string_view expected;
    };
    const Case cases[] = {
        {"a-b-a", "a", "Z", {}, "Z-b-Z"},
        {"aaa", "aa", "X", {.all = false}, "Xa"},
        {"aaaa", "aa", "X", {}, "XX"},
        {"abc", "", "X", {}, "abc"},
        {"abc", "x", "X", {}, "abc"},
        {"", "x", "X", {}, ""},
        {"a.b", ".", "", {}, "ab"},
        // Growing takes the rest of the word on the asked sides only.
        {"xkeyx key.", "key", "#", {.grows = is_word_char, .grow_left = true, .grow_right = true}, "# #."},
        {"xkeyx", "key", "#", {.grows = is_word_char, .grow_right = true}, "x#"},
        {"xkeyx", "key", "#", {.grow_left = true, .grow_right = true}, "x#x"},
        // A later occurrence never grows back into what an earlier one took.
        {"keyzkey", "key", "#", {.grows = is_word_char, .grow_left = true}, "##"},
        {"keyzkey", "key", "#", {.grows = is_word_char, .grow_right = true}, "#"},
        {"ab-key-key", "key", "#", {.all = false, .grows = is_word_char, .grow_left = true}, "#-key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_occurrences(c.text, c.needle, c.with, c.options), c.expected)
            << c.text << " / " << c.needle;
    }
}

}  // namespace
}  // namespace orvik::util
