// Substring rules over result pages: no HTML or XML parser, by design of the pages' few stable markers.
#include "web/search_parsers.hpp"

#include <nlohmann/json.hpp>
#include <string.h>

#include "util/ascii.hpp"
#include "util/replace.hpp"
#include "util/unicode.hpp"

namespace orvik::web {
namespace {

// Turns search result pages into JSON result objects by plain substring scanning, and recognizes
// pages that pose a challenge instead. The Bing parsers cut the page into blocks at a marker and
// the DuckDuckGo one walks it line by line; the extract helpers then narrow a piece down to its
// link, title and snippet. What most of these helpers return are views into the caller's page, so
// fields are copied into strings before they are stored. A candidate without a usable link is
// skipped and is no error, and a parser ends once it holds kMaxSearchResults entries.
constexpr std::string_view kBingDomain = "bing.com";
constexpr std::string_view kDuckDuckGoDomain = "duckduckgo.com";
constexpr std::string_view kUntitled = "(untitled)";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    text = util::replace_occurrences(text, from, to);
}

// strip_tags, trim, decode: the cleaning of most extracted texts.
std::string clean(std::string_view raw) { return decode_html_entities(util::trim_white_space(strip_tags(raw))); }

// Drops relative links and other schemes; the test is case-sensitive and looks at the prefix
// alone.
bool is_usable_url(std::string_view url) { return url.size() >= 4 && url.starts_with("http"); }

// The parts of `page` that follow each occurrence of `marker`, up to the next
// one; the part before the first is dropped. Calls `each` until it says stop.
template <class Each>
void for_each_block(std::string_view page, std::string_view marker, Each each) {
    // With marker "M", the page "aMbMc" gives the blocks "b" and "c"; a page without the marker
    // gives none.
    auto at = page.find(marker);
    while (at != std::string_view::npos) {
        const auto start = at + marker.size();
        const auto next = page.find(marker, start);
        const auto block = page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        if (!each(block)) return;
        // The marker that ended this block begins the next one, so it is not searched for again.
        at = next;
    }
}

// Where `needle` first occurs in `text`, which holds it; memmem's search
// takes time linear in both (a page can make find's take their product).
std::size_t first_occurrence(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    const void* at = ::memmem(text.data(), text.size(), needle.data(), needle.size());
    // The fallback relies on the caller's text ending with the needle; the subtraction would wrap
    // around if the text were shorter.
    return at ? std::size_t(static_cast<const char*>(at) - text.data()) : text.size() - needle.size();
}

}  // namespace

// Keeps the characters outside '<' and '>' with a single flag. A '>' outside a tag is dropped as
// well, a '<' that is not closed swallows the rest, and nothing is put in a tag's place:
// "x<b>y</b>z" becomes "xyz".
std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out += c;
        }
    }
    return out;
}

std::string decode_html_entities(std::string_view text) {
    std::string out(text);
    // This goes first, so the ampersands it produces take part in the later replacements:
    // "&amp;lt;" turns into "&lt;" and then "<". Entities not listed here, such as "&hellip;",
    // stay as they are.
    replace_all(out, "&amp;", "&");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&#39;", "'");
    replace_all(out, "&nbsp;", " ");
    return out;
}

// Takes the first double-quoted value after href=" and returns it as it stands in the page,
// entities included. The match is on text and not on attribute names, so data-href="u1" counts too
// if it comes first.
std::optional<std::string_view> extract_href(std::string_view fragment) {
    constexpr std::string_view kHref = "href=\"";
    const auto at = fragment.find(kHref);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + kHref.size();
    const auto end = fragment.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return fragment.substr(start, end - start);
}

std::optional<std::string> extract_link_text(std::string_view fragment) {
    // Without a closing tag find gives npos, and substr then keeps the whole fragment.
    const auto head = fragment.substr(0, fragment.find("</a"));
    // Searching from the end takes the text after the last tag before "</a": `<a>foo <b>bar</a>`
    // gives "bar". If a tag stands directly before "</a", the text is empty and the caller falls
    // back to its untitled text.
    const auto gt = head.rfind('>');
    if (gt == std::string_view::npos) return std::nullopt;
    std::string text = clean(head.substr(gt + 1));
    if (text.empty()) return std::nullopt;
    return text;
}

// `open` is the start of a tag, such as "<p", so that attributes may follow; the content begins
// after the next '>'. For `<p class=x>in</p>` that is "in".
std::optional<std::string_view> extract_between(std::string_view text, std::string_view open, std::string_view close) {
    const auto at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const auto gt = text.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    const auto end = text.find(close, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(gt + 1, end - gt - 1);
}

// Looks for the bare tag, unlike extract_between: "<link rel=x>" is not found when asked for
// "link".
std::optional<std::string_view> extract_tag_text(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const auto at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + open.size();
    const auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(start, end - start);
}

SearchResults parse_bing_rss(std::string_view page) {
    SearchResults results;
    for_each_block(page, "<item>", [&](std::string_view part) {
        // An item that is not closed runs on to the next "<item>" or the end of the page, and is
        // still read.
        const auto item = part.substr(0, part.find("</item>"));
        const auto title = extract_tag_text(item, "title");
        const auto link = extract_tag_text(item, "link");
        const auto description = extract_tag_text(item, "description");
        const auto published = extract_tag_text(item, "pubDate");
        // Trimmed and decoded before the test, since a line break ahead of the address would hide
        // its "http" prefix.
        std::string url = link ? decode_html_entities(util::trim_white_space(*link)) : std::string();
        if (link && is_usable_url(url)) {
            // A title that is present but empty stays empty; the untitled text is for a missing
            // element. As clean strips tags before it decodes, escaped markup such as "&lt;b&gt;"
            // survives as the visible text "<b>".
            results.push_back({
                {"title", title ? clean(*title) : std::string(kUntitled)},
                {"url", std::move(url)},
                {"snippet", description ? clean(*description) : std::string()},
                {"published", published ? nlohmann::json(decode_html_entities(util::trim_white_space(*published)))
                                        : nlohmann::json()},
            });
        }
        // A block adds at most one result, so stopping at the limit means it is not exceeded.
        return results.size() < kMaxSearchResults;
    });
    return results;
}

SearchResults parse_bing_html(std::string_view page) {
    SearchResults results;
    // The marker leaves out the closing '>' so that the list item may carry further attributes.
    for_each_block(page, "<li class=\"b_algo\"", [&](std::string_view block) {
        const auto url = extract_href(block);
        // The first link of the block decides: if it leads back to Bing or is unusable, the block
        // is dropped without trying a later link.
        if (url && is_usable_url(*url) && url->find(kBingDomain) == std::string_view::npos) {
            std::optional<std::string> title;
            if (const auto heading = extract_between(block, "<h2", "</h2>")) title = extract_link_text(*heading);
            const auto snippet = extract_between(block, "<p", "</p>");
            results.push_back({
                {"title", decode_html_entities(title ? *title : kUntitled)},
                {"url", std::string(*url)},
                {"snippet", snippet ? clean(*snippet) : std::string()},
            });
        }
        return results.size() < kMaxSearchResults;
    });
    return results;
}

SearchResults parse_duckduckgo_lite(std::string_view page) {
    SearchResults results;
    std::string_view rest = page;
    while (!rest.empty() && results.size() < kMaxSearchResults) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // After the last line rest becomes empty, which ends the loop even when the page has no
        // final newline.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Lines may end in CR LF; the CR is cut so that it is not part of the text searched for
        // below.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find("rel=\"nofollow\"") == std::string_view::npos) continue;
        const auto url = extract_href(line);
        if (!url || !is_usable_url(*url) || url->find(kDuckDuckGoDomain) != std::string_view::npos) continue;

        std::string snippet;
        // The snippet follows the first place the page holds this very line,
        // after the next four-byte "<br>"; that place is at or before the line itself.
        const auto line_at = std::size_t(line.data() - page.data());
        // The searched part ends with the current line, so a match exists as first_occurrence
        // requires. When two lines are identical, both find the earlier one and so share its
        // snippet.
        const auto first = first_occurrence(page.substr(0, line_at + line.size()), line);
        const auto br = page.find("<br", first + line.size());
        // Requires four bytes from "<br" on, so that start stays within the page.
        if (br != std::string_view::npos && br + 4 <= page.size()) {
            auto start = br + 4;
            // A "<br" not followed by '>' may put the start inside a character.
            while (start < page.size() && (static_cast<unsigned char>(page[start]) & 0xC0) == 0x80) ++start;
            // The snippet runs to the next tag or the end of the page; it is trimmed but not
            // decoded, so "&amp;" stays in it.
            const auto end = page.find('<', start);
            snippet = std::string(
                util::trim_white_space(page.substr(start, end == std::string_view::npos ? end : end - start)));
        }
        results.push_back({
            {"title", extract_link_text(line).value_or(std::string(kUntitled))},
            {"url", std::string(*url)},
            {"snippet", std::move(snippet)},
        });
    }
    return results;
}

bool is_bot_challenge(std::string_view page) {
    // The markers below have to be written in lower case, as they are compared with the lowered
    // page.
    const std::string lower = util::ascii_lower(page);
    for (std::string_view marker : {"captcha", "verify you are human", "unusual traffic", "id=\"challenge"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

bool is_duckduckgo_challenge(std::string_view page) {
    return page.find("anomaly-modal") != std::string_view::npos ||
           page.find("bots use DuckDuckGo") != std::string_view::npos;
}

}  // namespace orvik::web
