// The result-page parsers on hand-written pages, and their building blocks.
#include "web/search_parsers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/source_dir.hpp"

namespace orvik::web {
namespace {

using nlohmann::json;

// Runs the three parsers and the challenge tests on stored pages and short literals, and compares
// whole results with expected JSON. Stored pages are read from the source tree by name, so the
// tests need that tree at run time. Some expectations fix the limits of substring scanning, such
// as entities left undecoded or a title cut at an inner tag, so a change in the helpers shows up
// here even where its output looks better.
std::string fixture(std::string_view name) {
    return test::read_file(test::source_dir() / "tests/fixtures/web" / name);
}

// As one JSON array, a result list is compared in order and with its exact keys, so a field too
// many fails as well.
json as_json(const SearchResults& results) { return json(results); }

TEST(SearchParsers, BingRssItems) {
    // The last field has three outcomes: text, null for a missing element and "" for an empty one.
    // The bing.com entry is expected here, while parse_bing_html drops such links.
    EXPECT_EQ(as_json(parse_bing_rss(fixture("bing_rss.xml"))), json::parse(R"j([
        {"title": "Orvik &amp; friends", "url": "https://example.com/a?x=1&y=2",
         "snippet": "First <b>hit</b> bold text", "published": "Mon, 14 Dec 2026 08:00:00 GMT"},
        {"title": "", "url": "https://example.org/cdata", "snippet": "", "published": null},
        {"title": "(untitled)", "url": "https://example.net/untitled", "snippet": "", "published": null},
        {"title": "On Bing itself", "url": "https://www.bing.com/news", "snippet": "kept by the RSS parser",
         "published": ""},
        {"title": "Unclosed item", "url": "http://example.com/last", "snippet": "", "published": null}
    ])j"));
    // A title outside an "<item>" does not make a result.
    EXPECT_TRUE(parse_bing_rss("<rss><channel><title>x</title></channel></rss>").empty());
}

TEST(SearchParsers, EachParserStopsAtTenInPageOrder) {
    std::string rss, html, lite;
    // Fifteen entries exceed the limit of ten, so the tests see both the cut and that the first
    // ten are the ones kept.
    for (int i = 0; i < 15; ++i) {
        rss += fmt::format("<item><title>t{0}</title><link>https://e.com/{0}</link><pubDate>d{0}</pubDate></item>", i);
        html += fmt::format(R"(<li class="b_algo"><h2><a href="https://e.com/{0}">t{0}</a></h2></li>)", i);
        lite += fmt::format("<a rel=\"nofollow\" href=\"https://e.com/{0}\">t{0}</a>\n", i);
    }
    // The three functions share one signature, so the list can hold them as pointers, and
    // comparing the pointer picks the page that fits.
    for (auto parser : {parse_bing_rss, parse_bing_html, parse_duckduckgo_lite}) {
        std::string_view page = parser == parse_bing_rss ? rss : parser == parse_bing_html ? html : lite;
        const auto results = parser(page);
        // An assertion that ends the test, because the loop below indexes ten results.
        ASSERT_EQ(results.size(), 10u);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(results[i]["url"], fmt::format("https://e.com/{}", i));
        EXPECT_EQ(results[0].contains("published"), parser == parse_bing_rss);
    }
}

TEST(SearchParsers, BingHtmlBlocks) {
    // The "&amp;" in the fourth address stays because this parser copies links undecoded, while
    // titles and snippets are decoded. "&hellip;" and "&mdash;" are not among the entities
    // handled.
    EXPECT_EQ(as_json(parse_bing_html(fixture("bing_cn.html"))), json::parse(R"j([
        {"title": "First & best", "url": "https://example.com/one", "snippet": "Snippet one & more &hellip;"},
        {"title": "(untitled)", "url": "https://example.com/two", "snippet": "Second"},
        {"title": "bar", "url": "https://example.com/three", "snippet": ""},
        {"title": "(untitled)", "url": "https://example.com/q?a=1&amp;b=2", "snippet": "Query 'quoted' &mdash; kept"},
        {"title": "Data href", "url": "https://example.org/data", "snippet": ""}
    ])j"));
    // The class "b_alg" lacks the final "o" of the marker, so no block is found despite a usable
    // link.
    EXPECT_TRUE(parse_bing_html("<html><li class=\"b_alg\"><a href=\"https://e.com\">x</a></html>").empty());
}

TEST(SearchParsers, DuckDuckGoLiteLinesWithCrLf) {
    // The repeated twin entry expects the first snippet twice, which follows from looking up a
    // line by its first occurrence in the page.
    EXPECT_EQ(as_json(parse_duckduckgo_lite(fixture("ddg_lite.html"))), json::parse(R"j([
        {"title": "Alpha & Omega", "url": "https://example.com/alpha", "snippet": "Alpha snippet &amp; more"},
        {"title": "Twin", "url": "https://example.org/twin", "snippet": "first twin snippet"},
        {"title": "Twin", "url": "https://example.org/twin", "snippet": "first twin snippet"},
        {"title": "(untitled)", "url": "https://example.net/last", "snippet": ""}
    ])j"));
    // A "<br" that is not a four-byte tag may put the start inside a character.
    const auto odd = parse_duckduckgo_lite("<a rel=\"nofollow\" href=\"https://e.com/\">x</a>\n<brédé<");
    // Guards the access to the first element below.
    ASSERT_EQ(odd.size(), 1u);
    // Four bytes past the '<' lies the second byte of the first "é", as that letter takes two
    // bytes in UTF-8. The parser steps over it, so the snippet starts at "d".
    EXPECT_EQ(odd[0]["snippet"], "dé");
}

TEST(SearchParsers, ChallengePages) {
    EXPECT_TRUE(is_bot_challenge(fixture("bing_captcha.html")));
    EXPECT_TRUE(is_bot_challenge("Our systems have detected Unusual Traffic"));
    EXPECT_TRUE(is_bot_challenge("please VERIFY you are human"));
    EXPECT_TRUE(is_bot_challenge("<div id=\"challenge-form\">"));
    // An ordinary result page must not be taken for a challenge, or its results would be lost.
    EXPECT_FALSE(is_bot_challenge(fixture("bing_cn.html")));
    EXPECT_TRUE(is_duckduckgo_challenge(fixture("ddg_challenge.html")));
    EXPECT_TRUE(is_duckduckgo_challenge("we think bots use DuckDuckGo"));
    // The lookalike page must pass the challenge test and still give its one result.
    EXPECT_FALSE(is_duckduckgo_challenge(fixture("ddg_lookalike.html")));
    EXPECT_EQ(parse_duckduckgo_lite(fixture("ddg_lookalike.html")).size(), 1u);
}

TEST(SearchParsers, Pieces) {
    // The lone '>' goes while the spaces on both sides stay, hence two in a row.
    EXPECT_EQ(strip_tags("a > b"), "a  b");
    EXPECT_EQ(strip_tags("x<b>y</b>z<open rest"), "xyz");
    // The first two inputs are escaped twice and come out fully decoded, since "&amp;" is replaced
    // first. The numeric "&#34;" stays, unlike "&#39;".
    EXPECT_EQ(decode_html_entities("&amp;lt; &amp;quot; &lt;&gt;&quot;&#39;&nbsp;|&hellip;&mdash;&#34;"),
              "< \" <>\"' |&hellip;&mdash;&#34;");
    EXPECT_EQ(extract_href(R"(<a data-href="u1" href="u2">)"), "u1");
    EXPECT_EQ(extract_href(R"(<a href="open)"), std::nullopt);
    // Single-quoted attributes are not recognized, so such a link counts as missing.
    EXPECT_EQ(extract_href(R"(<a href='single'>)"), std::nullopt);
    EXPECT_EQ(extract_link_text("<a>  x &amp; y </a>"), "x & y");
    EXPECT_EQ(extract_link_text("no tag at all"), std::nullopt);
    // Text that is blank after trimming counts as no text, which lets the parsers put in their
    // untitled text.
    EXPECT_EQ(extract_link_text("<a> </a>"), std::nullopt);
    EXPECT_EQ(extract_between("<p class=x>in</p>", "<p", "</p>"), "in");
    EXPECT_EQ(extract_between("<p class=x", "<p", "</p>"), std::nullopt);
    EXPECT_EQ(extract_tag_text("<link>a</link>", "link"), "a");
    // An attribute in the tag defeats extract_tag_text, whereas extract_between accepted one
    // above.
    EXPECT_EQ(extract_tag_text("<link rel=x>a</link>", "link"), std::nullopt);
}

}  // namespace
}  // namespace orvik::web
