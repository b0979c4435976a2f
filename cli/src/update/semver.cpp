// Version parsing and ordering for the update check.
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace orvik::cli {
namespace {

// Parses strict version text into numbers and identifier lists, and orders two parsed versions.
// parse_semver cuts the text from the right: build metadata, then the pre-release, then the three
// numbers. compare_semver goes the other way, from the numbers to the build, with compare_lists
// and compare_identifier for the lists. Numeric identifiers stay digit strings, so their length is
// not bound by an integer type.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Refuses empty text, signs, spaces, a leading zero as in 01, and values past 64 bits, which
// from_chars reports as an error. A lone 0 is accepted.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_leading_zero) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
        // An empty identifier comes from empty text or from a leading, trailing or doubled dot,
        // and it voids the whole list.
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Numeric identifiers by value (at equal value the one with fewer leading
// zeros first, which only build metadata can have), below alphanumeric ones,
// which compare in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Without leading zeros the longer digit string is the larger number, so 2 against 11 is
        // settled by length. For an identifier of zeros only, the search gives npos, and min turns
        // that into a valid position that yields an empty string.
        const auto sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const auto sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        if (auto c = sa <=> sb; c != 0) return c;
        return a.size() <=> b.size();
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // After a common prefix the shorter list ranks first: alpha is below alpha.1.
    return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The plus is cut first because build metadata may contain a hyphen: 1.0.0+a-b has the build
    // a-b and no pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    const auto hyphen = text.find('-');
    if (hyphen != std::string_view::npos) {
        auto pre = identifiers(text.substr(hyphen + 1), true);
        if (!pre) return std::nullopt;
        v.pre_release = std::move(*pre);
        text = text.substr(0, hyphen);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        const bool last = i == 2;
        // The first two numbers need a dot after them and the third must have none, which refuses
        // both 0.2 and 1.2.3.4.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *fields[i] = *n;
        text = last ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A release ranks above its own pre-releases. compare_lists would say the opposite, as it puts
    // the empty list first; for build metadata that order is the wanted one.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
    return compare_lists(a.build, b.build);
}

}  // namespace orvik::cli
