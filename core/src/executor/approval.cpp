// Debug texts of approval decisions as they appear in the approval-resolved event.
#include "executor/approval.hpp"

#include <fmt/format.h>

namespace orvik::executor {

namespace {

// Decodes one UTF-8 sequence; invalid bytes come back as themselves.
char32_t decode(std::string_view text, std::size_t& i, std::size_t& length) {
    auto byte = static_cast<unsigned char>(text[i]);
    length = byte < 0x80 ? 1 : byte >> 5 == 0x6 ? 2 : byte >> 4 == 0xE ? 3 : byte >> 3 == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    if (length == 1) return byte;
    char32_t cp = byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return cp;
}

bool is_unprintable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        char32_t cp = decode(text, i, length);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(cp))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string json_debug_form(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "Null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case nlohmann::json::value_t::string:
            return "String(" + debug_quote(value.get_ref<const std::string&>()) + ")";
        case nlohmann::json::value_t::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += json_debug_form(item);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += debug_quote(key) + ": " + json_debug_form(item);
            }
            return out + "}";
        }
        default:
            return "Number(" + value.dump() + ")";
    }
}

std::string ApprovalDecision::debug_text() const {
    if (const auto* deny = std::get_if<Deny>(&kind)) return "Deny { reason: " + debug_quote(deny->reason) + " }";
    if (const auto* modify = std::get_if<Modify>(&kind))
        return "Modify { arguments: " + json_debug_form(modify->arguments) + " }";
    return "Allow";
}

}  // namespace orvik::executor
