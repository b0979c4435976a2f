// Calendar dates in UTC.
#include "util/dates.hpp"

#include <fmt/format.h>

namespace orvik::util {

std::string utc_date(std::chrono::system_clock::time_point when) {
    // floor rounds towards the past, so 5 seconds before the epoch is day -1, 1969-12-31; a
    // duration_cast would round to day 0, 1970-01-01.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(when)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                       static_cast<unsigned>(day.day()));
}

std::string today_utc_date() { return utc_date(std::chrono::system_clock::now()); }

}  // namespace orvik::util
