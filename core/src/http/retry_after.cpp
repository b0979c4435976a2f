/*
 * Turns a Retry-After value into a number of seconds to wait. parse_retry_after trims the value
 * and lets its first character choose: a digit means a plain count, anything else goes to
 * parse_http_date. That function walks a Cursor over the text, picks one of three date layouts by
 * what follows the day name, and fills a std::tm that timegm reads as UTC. The wait is that time
 * minus the caller's now.
 */
#include "http/retry_after.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <string>

#include "util/ascii.hpp"

namespace orvik::http {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text: each step consumes what it matched or fails.
struct Cursor {
    std::string_view s;

    bool literal(std::string_view text) {
        if (!s.starts_with(text)) return false;
        s.remove_prefix(text.size());
        return true;
    }
    bool spaces() {
        if (!s.starts_with(' ')) return false;
        while (s.starts_with(' ')) s.remove_prefix(1);
        return true;
    }
    // Counts digits before consuming, so too few leave the cursor where it was. The from_chars
    // result needs no check: it sees only digits, and callers ask for at most four, which fit an
    // int.
    bool number(int min_digits, int max_digits, int& out) {
        int n = 0;
        while (n < max_digits && n < int(s.size()) && util::is_ascii_digit(s[std::size_t(n)])) ++n;
        if (n < min_digits) return false;
        std::from_chars(s.data(), s.data() + n, out);
        s.remove_prefix(std::size_t(n));
        return true;
    }
    // Counts months from 0, as tm_mon expects: "Nov" gives 10.
    bool month(int& out) {
        for (std::size_t i = 0; i < kMonths.size(); ++i)
            if (literal(kMonths[i])) {
                out = int(i);
                return true;
            }
        return false;
    }
    // Stops in front of the separator, so the caller can tell ", 06 Nov" from " Nov  6". Letters
    // are enough; the name is not compared with the date.
    bool day_name() {
        const auto end = s.find_first_of(", ");
        if (end == 0 || end == std::string_view::npos) return false;
        for (char c : s.substr(0, end))
            if (!util::is_ascii_alpha(c)) return false;
        s.remove_prefix(end);
        return true;
    }
    bool clock(std::tm& tm) {
        return number(2, 2, tm.tm_hour) && literal(":") && number(2, 2, tm.tm_min) && literal(":") &&
               number(2, 2, tm.tm_sec);
    }
};

std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::tm tm{};
    int year = 0;
    Cursor c{text};
    if (!c.day_name()) return std::nullopt;
    if (c.literal(", ")) {
        if (c.number(2, 2, tm.tm_mday) && c.literal(" ")) {
            // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
            if (!(c.month(tm.tm_mon) && c.literal(" ") && c.number(4, 4, year) && c.literal(" ") && c.clock(tm) &&
                  c.literal(" GMT")))
                return std::nullopt;
        } else {
            // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
            c = Cursor{text};
            // The attempt above may already have consumed the comma and the day, so the text is
            // read again from its start.
            c.day_name();
            if (!(c.literal(", ") && c.number(2, 2, tm.tm_mday) && c.literal("-") && c.month(tm.tm_mon) &&
                  c.literal("-") && c.number(2, 2, year) && c.literal(" ") && c.clock(tm) && c.literal(" GMT")))
                return std::nullopt;
            // 94 becomes 1994, 69 becomes 2069.
            year += year < 70 ? 2000 : 1900;
        }
    } else {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (!(c.literal(" ") && c.month(tm.tm_mon) && c.spaces() && c.number(1, 2, tm.tm_mday) && c.literal(" ") &&
              c.clock(tm) && c.literal(" ") && c.number(4, 4, year)))
            return std::nullopt;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (!c.s.empty() || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    return ::timegm(&tm);
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    value = util::trim_ascii_space(value);
    if (value.empty()) return std::nullopt;
    // Every accepted date starts with a day name, so a leading digit can only be a count.
    if (util::is_ascii_digit(value.front())) {
        std::uint64_t seconds = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec == std::errc::result_out_of_range) return UINT64_MAX;
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        return seconds;
    }
    const auto when = parse_http_date(value);
    if (!when) return std::nullopt;
    // Counted in whole seconds: a date centuries away overflows the clock's finer ticks.
    // From the start of now's second, so a fraction of it already gone rounds the wait up.
    const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t when_s = std::int64_t(*when);
    if (when_s <= now_s) return 0;
    // Subtracted as unsigned because the signed difference could overflow; when_s is the larger
    // here, so the result is exact. With now at 10.4 s and a date at 13 s, now_s is 10 and the
    // wait is 3.
    return std::uint64_t(when_s) - std::uint64_t(now_s);
}

}  // namespace orvik::http
