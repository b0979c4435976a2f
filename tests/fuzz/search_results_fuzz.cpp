// The search-result page parsers and challenge tests: never crash, and every result is a bounded, well-formed object.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "util/utf8.hpp"
#include "web/search_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string page = orvik::util::from_utf8_lossy({reinterpret_cast<const char*>(data), size});
    for (auto parse : {orvik::web::parse_bing_rss, orvik::web::parse_bing_html, orvik::web::parse_duckduckgo_lite}) {
        const auto results = parse(page);
        FUZZ_CHECK(results.size() <= orvik::web::kMaxSearchResults);
        for (const auto& result : results) {
            FUZZ_CHECK(result.is_object());
            for (const char* key : {"title", "url", "snippet"}) {
                FUZZ_CHECK(result.contains(key) && result[key].is_string());
                FUZZ_CHECK(orvik::util::is_valid_utf8(result[key].get_ref<const std::string&>()));
            }
            FUZZ_CHECK(result["url"].get_ref<const std::string&>().starts_with("http"));
            // Results go to the model as JSON text.
            (void)result.dump();
        }
    }
    (void)orvik::web::is_bot_challenge(page);
    (void)orvik::web::is_duckduckgo_challenge(page);
    (void)orvik::web::strip_tags(page);
    (void)orvik::web::decode_html_entities(page);
    return 0;
}
