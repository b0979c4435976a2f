// The page-to-text converter: tags, script and style, block lines, white space.
#include "web/html_to_text.hpp"

#include <gtest/gtest.h>

namespace orvik::web {
namespace {

TEST(HtmlToText, Cases) {
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {"<html><head><title>T</title><style>p{}</style></head><body><p>Hello <b>world</b></p>"
         "<script>if (a < b) {}</script></body></html>",
         "T\nHello world"},
        {"a&amp;b", "a&amp;b"},
        {"x > y", "x y"},
        {"a<br/>b", "ab"},
        {"a<br>b", "a\nb"},
        {"a<BR >b", "a\nb"},
        {"a<td>b</td><th>c<section>d</section>", "abcd"},
        {"<p>one</p><p>two</p>\n\n<div> three </div>", "one\ntwo\nthree"},
        {"a<br\nclass=x>b", "ab"},  // a line feed does not end the name
        {"<!-- a > b -->c", "b --c"},
        {"<style>x<script>y</script>z</style>after", "after"},
        {"<script>x<style>y</style>z</script>after", "after"},
        {"<SCRIPT>hidden</SCRIPT >shown", "shown"},
        {"<scripts>kept</scripts>", "kept"},
        {"a\t\r\n  b\u00a0\u3000c\u2028d", "a\nb c d"},
        {"  \n \t\n", ""},
        {"<p><p><li>x", "x"},
        {"<unclosed", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.body), c.text) << c.body;
}

TEST(HtmlToText, PageOfOpenTagsStaysLinear) {
    // Every '<' looks ahead for its name; a bounded look keeps this quick.
    EXPECT_EQ(html_to_text(std::string(4 * 1024 * 1024, '<')), "");
}

}  // namespace
}  // namespace orvik::web
