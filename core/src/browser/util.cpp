// Small helpers the browser tools share.
#include "browser/util.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <memory>

#include "http/url.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace orvik::browser {
namespace {

// Turns loosely written text into strict values: URLs into a scheme and host or an origin, a JSON
// argument into a cleaned list of domains, and base64 into bytes. URL text passes through
// browser_normal_form first, so parse_url and browser_origin both judge the same cleaned string.
// Nothing is remembered between calls; the base64 lookup table is built at compile time and only
// read.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The scheme before the first ':', as a URL parser finds it; nullopt for a relative reference.
std::optional<std::string> scheme_of(std::string_view text) {
    // A scheme must open with a letter; testing for empty first keeps text[0] in range.
    if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
        return std::nullopt;
    // Stopping at the first character a scheme cannot hold keeps a later colon from counting:
    // "a/b:c" ends at the slash and is relative.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == ':') return util::ascii_lower(text.substr(0, i));
        if (!is_scheme_char(text[i])) return std::nullopt;
    }
    return std::nullopt;
}

// What a browser does to a URL before it parses one: C0 controls and spaces
// at either end go, tabs and line breaks inside go, and a backslash counts as
// a slash. Doing the same here keeps our host the one the browser will visit.
std::string browser_normal_form(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        out.push_back(c == '\\' ? '/' : c);
    }
    return out;
}

// Both markers are negative so they can't collide with the symbol values 0 to 63.
constexpr int kInvalid = -1;
constexpr int kPad = -2;

// One entry for each possible byte, so a lookup by unsigned char needs no bounds check.
constexpr std::array<int, 256> make_base64_table() {
    std::array<int, 256> table{};
    for (auto& v : table) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = int(i);
    table[static_cast<unsigned char>('=')] = kPad;
    return table;
}
constexpr auto kBase64 = make_base64_table();

}  // namespace

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count cast to unsigned would wrap to a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

AgentError browser_io_error(std::string message) { return AgentError::tool_execution("Browser", std::move(message)); }

Result<std::optional<std::vector<std::string>>> read_domain_list(const nlohmann::json& arguments,
                                                                 std::string_view key) {
    // Arguments that are no object count as an absent key, whereas a key present with null is an
    // error below.
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find(key);
    if (it == arguments.end()) return std::nullopt;
    const auto invalid = [&] { return std::unexpected(AgentError::validation(fmt::format("`{}` must be an array of strings", key))); };
    if (!it->is_array()) return invalid();
    std::vector<std::string> domains;
    for (const auto& entry : *it) {
        if (!entry.is_string()) return invalid();
        // Binding to the string inside the JSON, not a copy, keeps the view valid while it is
        // trimmed.
        std::string_view text = util::trim_white_space(entry.get_ref<const std::string&>());
        while (!text.empty() && text.front() == '.') text.remove_prefix(1);
        // An entry such as "..." is empty by now. A list of nothing else yields an empty list, not
        // nullopt.
        if (text.empty()) continue;
        domains.push_back(util::ascii_lower(text));
    }
    return domains;
}

std::optional<web::Origin> browser_origin(std::string_view text) { return web::origin_of(browser_normal_form(text)); }

Result<ParsedUrl, std::string> parse_url(std::string_view text) {
    const std::string normal = browser_normal_form(text);
    auto scheme = scheme_of(normal);
    if (!scheme) return std::unexpected(std::string("relative URL without a base"));
    // Other schemes skip the parser and succeed with an empty host, so the caller can still name
    // the scheme it refuses.
    if (*scheme != "http" && *scheme != "https") return ParsedUrl{*scheme, ""};

    auto url = http::parse_url(normal);
    if (!url) return std::unexpected(std::move(url.error()));
    return ParsedUrl{*scheme, util::ascii_lower(url->host)};
}

Result<std::string, std::string> decode_base64_strict(std::string_view text) {
    // Empty text passes here, skips the loop and decodes to an empty string.
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pads = 0;
        for (int j = 0; j < 4; ++j) {
            const auto byte = static_cast<unsigned char>(text[i + j]);
            v[j] = kBase64[byte];
            if (v[j] == kInvalid) return std::unexpected(fmt::format("invalid byte {}, offset {}", byte, i + j));
            if (v[j] == kPad) {
                // Padding only in the last group, only in its last two places, and only at the end.
                if (!last || j < 2) return std::unexpected(fmt::format("invalid padding at offset {}", i + j));
                ++pads;
                // A pad adds zero bits, so the group can be assembled like a full one.
                v[j] = 0;
            } else if (pads > 0) {
                return std::unexpected(fmt::format("invalid padding at offset {}", i + j));
            }
        }
        // Four 6-bit values make 24 bits: "aGk=" gives 26, 6, 36 and 0, so n is 0x686900, the
        // bytes of "hi" and a zero.
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // Bits below the last whole byte must be zero, or several texts would decode to the same
        // bytes. "aGj=" gives 0x6868C0, whose low byte 0xC0 is refused, naming the symbol at
        // offset 2.
        if ((pads == 1 && (n & 0xFF) != 0) || (pads == 2 && (n & 0xFFFF) != 0)) {
            return std::unexpected(fmt::format("invalid last symbol {}, offset {}",
                                               static_cast<unsigned char>(text[i + 3 - pads]), i + 3 - pads));
        }
        out.push_back(static_cast<char>(n >> 16));
        if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pads < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace orvik::browser
