// TOML spellings shared by the configuration reader and writer.
#include "config/toml_text.hpp"

#include <fmt/format.h>

namespace orvik::config {

namespace {

// Keys and strings become TOML text here, and a key that cannot stand bare takes the same quoting
// path as a string value. A key such as a.b has to be quoted, since bare it would read as b inside
// a.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (unsigned char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string toml_key(std::string_view key) {
    return is_bare_key(key) ? std::string(key) : toml_basic_string(key);
}

std::string toml_basic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are copied unchanged; as
    // negative chars they would pass the c < 0x20 test and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // TOML forbids raw control characters (and DEL) in basic strings.
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace orvik::config
