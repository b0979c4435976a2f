// The Retry-After header a service sends: never crashes, and a plain number of seconds reads as itself.
#include <charconv>
#include <chrono>
#include <string>

#include "fuzz_check.hpp"
#include "http/retry_after.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const auto parsed = orvik::http::parse_retry_after(text, now);
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
        FUZZ_CHECK(parsed && *parsed == seconds);
    }
    return 0;
}
