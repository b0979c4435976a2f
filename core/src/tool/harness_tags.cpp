// Finding the reminder tag and its look-alikes in outside text.
#include "tool/harness_tags.hpp"

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace orvik::tool {
namespace {

constexpr std::string_view kName = "system-reminder";
// What may stand between the name and the '>' (attributes, a "/"): enough for any
// tag a reader would take as one, without scanning a whole page for each '<'.
constexpr std::size_t kMaxAttributeUnits = 256;

// What one character of the text reads as, once its disguise is taken off.
constexpr char32_t kInvisible = 0x110000, kBlank = 0x110001, kOther = 0x110002;

struct Unit {
    char32_t c;
    std::size_t length;  // bytes
};

char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Characters that show nothing: joiners, marks, bidi controls, selectors, the
// soft hyphen and the tag block. Placed inside the name they hide it from a
// plain search but not from a reader.
bool is_invisible(char32_t c) {
    return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool is_blank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v' || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ASCII character a code point passes for here, else kBlank, kInvisible or kOther.
char32_t plain(char32_t c) {
    if (c < 0x80) return is_blank(c) ? kBlank : lower(c);
    if (c >= 0xFF01 && c <= 0xFF5E) return lower(c - 0xFEE0);  // fullwidth forms
    switch (c) {
        case 0xFE64:
        case 0x2039:
        case 0x3008:
        case 0x27E8:
        case 0x2329:
            return U'<';
        case 0xFE65:
        case 0x203A:
        case 0x3009:
        case 0x27E9:
        case 0x232A:
            return U'>';
        case 0x2044:
        case 0x2215:
            return U'/';
        case 0x2010:
        case 0x2011:
        case 0x2012:
        case 0x2013:
        case 0x2014:
        case 0x2015:
        case 0x2212:
        case 0xFE58:
        case 0xFE63:
            return U'-';
        default:
            break;
    }
    if (is_invisible(c)) return kInvisible;
    if (is_blank(c)) return kBlank;
    return kOther;
}

bool starts_with_folded(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(char32_t(static_cast<unsigned char>(text[at + i]))) != char32_t(word[i])) return false;
    return true;
}

// "&lt;", "&#60;", "&#x3C;" and the like: a character reference for what it names.
std::optional<Unit> entity_at(std::string_view text, std::size_t at) {
    static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
        {"&lt;", U'<'}, {"&gt;", U'>'}, {"&sol;", U'/'}, {"&hyphen;", U'-'}, {"&dash;", U'-'}, {"&minus;", U'-'}};
    for (const auto& [name, c] : kNamed)
        if (starts_with_folded(text, at, name)) return Unit{c, name.size()};
    std::size_t i = at + 1;
    if (i >= text.size() || text[i] != '#') return std::nullopt;
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    char32_t value = 0;
    const std::size_t digits_from = i;
    for (; i < text.size() && i - digits_from < 8; ++i) {
        const char d = text[i];
        int digit = -1;
        if (d >= '0' && d <= '9')
            digit = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            digit = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            digit = d - 'A' + 10;
        if (digit < 0) break;
        value = value * (hex ? 16 : 10) + char32_t(digit);
    }
    if (i == digits_from || i >= text.size() || text[i] != ';' || value > 0x10FFFF) return std::nullopt;
    return Unit{plain(value), i + 1 - at};
}

Unit unit_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '&')
        if (auto entity = entity_at(text, at)) return *entity;
    if (byte < 0x80) return {plain(byte), 1};
    const auto step = util::decode_utf8(text, at);
    return {step.valid ? plain(step.code_point) : kOther, step.length};
}

// Where a reminder tag that starts at `at` ends, and whether it closes; nullopt when none starts there.
struct Tag {
    std::size_t end;
    bool closing;
};
std::optional<Tag> tag_at(std::string_view text, std::size_t at) {
    Unit unit = unit_at(text, at);
    if (unit.c != U'<') return std::nullopt;
    std::size_t i = at + unit.length;
    const auto next = [&] {
        if (i >= text.size()) return Unit{kOther, 0};
        return unit_at(text, i);
    };
    const auto skip = [&](bool blanks) {
        bool skipped_blank = false;
        for (Unit u = next(); u.length > 0 && (u.c == kInvisible || (blanks && u.c == kBlank)); u = next()) {
            skipped_blank |= u.c == kBlank;
            i += u.length;
        }
        return skipped_blank;
    };
    skip(true);
    bool closing = false;
    if (next().c == U'/') {
        closing = true;
        i += next().length;
        skip(true);
    }
    for (const char c : kName) {
        skip(false);
        const Unit u = next();
        if (u.c != char32_t(c)) return std::nullopt;
        i += u.length;
    }
    const bool blank_after = skip(true);
    unit = next();
    if (unit.c == U'>') return Tag{i + unit.length, closing};
    // Attributes or a self-closing "/": the tag still reads as one.
    if (!blank_after && unit.c != U'/') return std::nullopt;
    for (std::size_t n = 0; n < kMaxAttributeUnits && i < text.size(); ++n) {
        unit = next();
        if (unit.c == U'<') return std::nullopt;
        i += unit.length;
        if (unit.c == U'>') return Tag{i, closing};
    }
    return std::nullopt;
}

// Bytes that can begin a '<' here: itself, an entity, or a multi-byte look-alike.
bool may_open(unsigned char byte) { return byte == '<' || byte == '&' || byte == 0xE2 || byte == 0xE3 || byte == 0xEF; }

}  // namespace

std::string defuse_harness_tags(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!may_open(static_cast<unsigned char>(text[at]))) continue;
        const auto tag = tag_at(text, at);
        if (!tag) continue;
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, at - copied)).append(tag->closing ? "[/system-reminder]" : "[system-reminder]");
        copied = tag->end;
        at = tag->end - 1;
    }
    if (copied == 0) return std::string(text);
    return out.append(text.substr(copied));
}

void defuse_harness_tags_in(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (std::string defused = defuse_harness_tags(text); defused != text) text = std::move(defused);
    } else if (value.is_array() || value.is_object()) {
        for (auto& element : value) defuse_harness_tags_in(element);
    }
}

}  // namespace orvik::tool
