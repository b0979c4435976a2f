// Result pages of the three search services turned into result objects, and their bot-challenge tests.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::web {

// A parser never holds more results than this.
inline constexpr std::size_t kMaxSearchResults = 10;

// Each result is an object {title, url, snippet} (and `published`, a string
// or null, from the RSS parser only); `url` always begins with "http".
using SearchResults = std::vector<nlohmann::json>;
using ResultPageParser = SearchResults (*)(std::string_view page);

SearchResults parse_bing_rss(std::string_view page);
SearchResults parse_bing_html(std::string_view page);
SearchResults parse_duckduckgo_lite(std::string_view page);

// Bing's challenge markers, without regard to ASCII case.
bool is_bot_challenge(std::string_view page);
// DuckDuckGo's challenge markers, case kept.
bool is_duckduckgo_challenge(std::string_view page);

// The pieces the parsers are made of.
std::string strip_tags(std::string_view text);
std::string decode_html_entities(std::string_view text);
std::optional<std::string_view> extract_href(std::string_view fragment);
std::optional<std::string> extract_link_text(std::string_view fragment);
std::optional<std::string_view> extract_between(std::string_view text, std::string_view open, std::string_view close);
std::optional<std::string_view> extract_tag_text(std::string_view text, std::string_view tag);

}  // namespace orvik::web
