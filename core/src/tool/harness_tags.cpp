// Finding the reminder tag and its look-alikes in outside text.
#include "tool/harness_tags.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tool/harness_confusables.hpp"
#include "util/utf8.hpp"

namespace orvik::tool {
namespace {

// What may stand between the name and the '>' (attributes, a "/"): enough for any
// tag a reader would take as one, without scanning a whole page for each '<'.
constexpr std::size_t kMaxAttributeUnits = 256;

// What one character of the text reads as, once its disguise is taken off:
// the ASCII it folds to, or that it shows nothing, is a blank, or is other text.
enum class Kind { Text, Invisible, Blank, Other };
struct Unit {
    Kind kind;
    std::string_view folded;  // Text only
    std::size_t length;       // bytes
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

// How a code point reads: by the confusable folding of the generated table
// (fullwidth forms, look-alike brackets, Cyrillic and Greek letters...).
Unit plain(char32_t c, std::size_t length) {
    const auto* end = confusables::kFolds + confusables::kFoldCount;
    const auto* it = std::lower_bound(confusables::kFolds, end, c,
                                      [](const confusables::Fold& f, char32_t v) { return f.code_point < v; });
    if (it != end && it->code_point == c) return {Kind::Text, it->folded, length};
    if (is_invisible(c)) return {Kind::Invisible, {}, length};
    if (is_blank(c)) return {Kind::Blank, {}, length};
    return {Kind::Other, {}, length};
}

bool is(const Unit& unit, std::string_view folded) { return unit.kind == Kind::Text && unit.folded == folded; }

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
        if (starts_with_folded(text, at, name)) return plain(c, name.size());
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
    return plain(value, i + 1 - at);
}

Unit unit_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '&')
        if (auto entity = entity_at(text, at)) return *entity;
    if (byte < 0x80) return plain(byte, 1);
    const auto step = util::decode_utf8(text, at);
    return step.valid ? plain(step.code_point, step.length) : Unit{Kind::Other, {}, step.length};
}

// Where a reminder tag that starts at `at` ends, and whether it closes; nullopt when none starts there.
struct Tag {
    std::size_t end;
    bool closing;
};
std::optional<Tag> tag_at(std::string_view text, std::size_t at) {
    Unit unit = unit_at(text, at);
    if (!is(unit, "<")) return std::nullopt;
    std::size_t i = at + unit.length;
    const auto next = [&] {
        if (i >= text.size()) return Unit{Kind::Other, {}, 0};
        return unit_at(text, i);
    };
    const auto skip = [&](bool blanks) {
        bool skipped_blank = false;
        for (Unit u = next(); u.length > 0 && (u.kind == Kind::Invisible || (blanks && u.kind == Kind::Blank));
             u = next()) {
            skipped_blank |= u.kind == Kind::Blank;
            i += u.length;
        }
        return skipped_blank;
    };
    skip(true);
    bool closing = false;
    if (is(next(), "/")) {
        closing = true;
        i += next().length;
        skip(true);
    }
    // The name as it folds: one character may stand for two of it ("m" for "rn") or two for one.
    for (std::string_view name = confusables::kFoldedName; !name.empty();) {
        skip(false);
        const Unit u = next();
        if (u.kind != Kind::Text || !name.starts_with(u.folded)) return std::nullopt;
        name.remove_prefix(u.folded.size());
        i += u.length;
    }
    const bool blank_after = skip(true);
    unit = next();
    if (is(unit, ">")) return Tag{i + unit.length, closing};
    // Attributes or a self-closing "/": the tag still reads as one.
    if (!blank_after && !is(unit, "/")) return std::nullopt;
    for (std::size_t n = 0; n < kMaxAttributeUnits && i < text.size(); ++n) {
        unit = next();
        if (is(unit, "<")) return std::nullopt;
        i += unit.length;
        if (is(unit, ">")) return Tag{i, closing};
    }
    return std::nullopt;
}

// Bytes that can begin a '<' here: an entity, or the first byte of a character that folds to it.
bool may_open(unsigned char byte) { return byte == '&' || confusables::kOpensWith[byte]; }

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

bool holds_harness_tag(std::string_view text) { return defuse_harness_tags(text) != text; }

namespace {

bool any_tag(const nlohmann::json& value) {
    if (value.is_string()) return holds_harness_tag(value.get_ref<const std::string&>());
    if (value.is_object()) {
        for (const auto& [key, element] : value.items())
            if (holds_harness_tag(key) || any_tag(element)) return true;
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (any_tag(element)) return true;
    }
    return false;
}

// Keywords whose object maps names to schemas.
bool names_schemas(std::string_view key) {
    return key == "properties" || key == "patternProperties" || key == "definitions" || key == "$defs" ||
           key == "dependentSchemas";
}

void defuse_schema(nlohmann::json& node, bool& contract_clean) {
    if (node.is_array()) {
        for (auto& element : node) defuse_schema(element, contract_clean);
        return;
    }
    if (!node.is_object()) {
        if (any_tag(node)) contract_clean = false;
        return;
    }
    for (auto& [key, value] : node.items()) {
        if (holds_harness_tag(key)) contract_clean = false;
        if ((key == "description" || key == "title" || key == "$comment") && value.is_string()) {
            defuse_harness_tags_in(value);
        } else if (key == "examples") {
            defuse_harness_tags_in(value);
        } else if (key == "enum" || key == "const" || key == "default") {
            if (any_tag(value)) contract_clean = false;
        } else if (names_schemas(key) && value.is_object()) {
            for (auto& [name, schema] : value.items()) {
                if (holds_harness_tag(name)) contract_clean = false;
                defuse_schema(schema, contract_clean);
            }
        } else {
            defuse_schema(value, contract_clean);
        }
    }
}

}  // namespace

bool defuse_schema_annotations(nlohmann::json& schema) {
    bool contract_clean = true;
    defuse_schema(schema, contract_clean);
    return contract_clean;
}

}  // namespace orvik::tool
