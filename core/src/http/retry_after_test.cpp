/*
 * Checks parse_retry_after against one fixed moment, so each date in the table has a known
 * distance from it. The rows cover plain counts, the three date layouts, a past date, values too
 * large for the integer or the clock, and text that must be refused.
 */
#include "http/retry_after.hpp"

#include <gtest/gtest.h>

namespace orvik::http {
namespace {

TEST(RetryAfter, SecondsAndHttpDates) {
    // 1994-11-06 08:49:37 UTC
    const auto now = std::chrono::system_clock::from_time_t(784111777);
    // The RFC 850 row lies one hour after now, hence 3600; the asctime row lies 7 seconds after
    // it.
    const struct {
        std::string_view value;
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {"7", 7},
        {" 120 ", 120},
        {"0", 0},
        {"99999999999999999999999", UINT64_MAX},
        {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
        {"Sunday, 06-Nov-94 09:49:37 GMT", 3600},
        {"Sun Nov  6 08:49:44 1994", 7},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0},  // already past
        // Mended: 70,308,950,400 s overflowed the clock's nanoseconds (the fuzzer's finding).
        {"Thu, 01 Jan 4198 00:00:00 GMT", 70308950400u - 784111777u},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"7.5", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 06 Nov 1994 08:50:37 CET", std::nullopt},
        {"Sun, 06 Foo 1994 08:50:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:50:37 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.seconds) << c.value;
}

}  // namespace
}  // namespace orvik::http
