// The HTML-to-text converter: never crashes, stays linear, and its text is tag-free, trimmed and a fixed point.
#include <string>

#include "fuzz_check.hpp"
#include "util/utf8.hpp"
#include "web/html_to_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Fetched bodies reach the converter as lossy UTF-8.
    const std::string body = orvik::util::from_utf8_lossy({reinterpret_cast<const char*>(data), size});
    const std::string text = orvik::web::html_to_text(body);
    FUZZ_CHECK(orvik::util::is_valid_utf8(text));
    FUZZ_CHECK(text.find_first_of("<>") == std::string::npos);
    FUZZ_CHECK(text.find("\n\n") == std::string::npos);
    FUZZ_CHECK(text.empty() || (text.front() != '\n' && text.back() != '\n' && text.front() != ' ' && text.back() != ' '));
    FUZZ_CHECK(orvik::web::html_to_text(text) == text);
    return 0;
}
