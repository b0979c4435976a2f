// UTC dates across the epoch, leap days and century years.
#include "util/dates.hpp"

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

TEST(UtcDate, CalendarDayOfATimePoint) {
    using namespace std::chrono;
    // The value 4107542400 is 47541 whole days, the midnight right after 28 February 2100: a
    // century year not divisible by 400 has no leap day. The second before midnight must still
    // belong to the old day.
    const struct {
        sys_seconds at;
        std::string_view date;
    } cases[] = {
        {sys_seconds{seconds{0}}, "1970-01-01"},
        {sys_seconds{seconds{-5}}, "1969-12-31"},
        {sys_seconds{seconds{1709164800}}, "2024-02-29"},
        {sys_seconds{seconds{4107542400}}, "2100-03-01"},
        {sys_days{2026y / 3 / 7} + 23h + 59min + 59s, "2026-03-07"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_date(c.at), c.date) << c.at.time_since_epoch().count();
    EXPECT_EQ(today_utc_date().size(), 10u);
}

}  // namespace
}  // namespace orvik::util
