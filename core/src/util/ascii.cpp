// ASCII-only text helpers.
#include "util/ascii.hpp"

namespace orvik::util {
namespace {

// Plain range checks keep this independent of the locale and leave bytes above 0x7F alone, so
// UTF-8 sequences survive.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_space(std::string_view text) {
    // Text made only of white space is already empty after this step, and the loop below then does
    // nothing.
    text = trim_ascii_space_start(text);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Only the view shrinks: the result points into the caller's characters and must not outlive them.
std::string_view trim_ascii_space_start(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool has_list_token(std::string_view list, std::string_view token) {
    // Empty items, as in ",,", would otherwise match an empty token.
    if (token.empty()) return false;
    while (true) {
        const auto comma = list.find(',');
        // Without a comma, substr takes the whole remainder, so the last item is compared before
        // the loop ends. For "keep-alive, Upgrade" the comma is at 10, 11 characters are dropped,
        // and " Upgrade" is trimmed and compared next.
        if (ascii_iequal(trim_ows(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

bool is_ascii_blank(std::string_view text) { return trim_ascii_space(text).empty(); }

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Equal sizes also keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out;
    ascii_lower_into(text, out);
    return out;
}

void ascii_lower_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = lower(text[i]);
}

}  // namespace orvik::util
