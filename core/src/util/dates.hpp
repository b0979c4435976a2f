// Calendar dates in UTC as ISO text, YYYY-MM-DD.
#pragma once

#include <chrono>
#include <string>

namespace orvik::util {

// The UTC calendar date `when` falls on (the days before 1970 included).
std::string utc_date(std::chrono::system_clock::time_point when);
// Today's date in UTC.
std::string today_utc_date();

}  // namespace orvik::util
