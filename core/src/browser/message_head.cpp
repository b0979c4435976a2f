// Reading an HTTP message head and writing it on without its hop-by-hop fields.
#include "browser/message_head.hpp"

#include "http/header.hpp"
#include "util/ascii.hpp"

namespace orvik::browser {

// The pointer aims into `fields`, so it holds only until that vector changes; null means no such
// field.
const std::string* MessageHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (util::ascii_iequal(n, name)) return &v;
    return nullptr;
}

bool MessageHead::has_token(std::string_view name, std::string_view token) const {
    const auto* value = field(name);
    return value && util::has_list_token(*value, token);
}

// Takes the head alone: a blank line does not end the loop, so body lines after it would be read
// as fields too.
MessageHead parse_head(std::string_view text) {
    MessageHead head;
    std::size_t at = text.find("\r\n");
    // Without a CRLF `at` is npos: the whole text becomes the first line and the loop is skipped.
    head.first_line = std::string(text.substr(0, at));
    while (at != std::string_view::npos && at + 2 < text.size()) {
        const auto next = text.find("\r\n", at + 2);
        // On an unterminated last line `next` is npos; the huge count is clamped to the end of the
        // text.
        const auto line = text.substr(at + 2, next - at - 2);
        at = next;
        if (auto field = http::split_header_field(line))
            head.fields.emplace_back(std::move(field->name), std::move(field->value));
    }
    return head;
}

std::string rewrite_head(const std::string& first_line, const MessageHead& head, bool upgrade) {
    std::string out = first_line + "\r\n";
    for (const auto& [name, value] : head.fields) {
        // An upgrade keeps the sender's Connection field, which the handshake needs; otherwise the
        // one added below replaces it.
        if (util::ascii_iequal(name, "proxy-connection") || util::ascii_iequal(name, "proxy-authorization") ||
            util::ascii_iequal(name, "keep-alive") || (!upgrade && util::ascii_iequal(name, "connection")))
            continue;
        out += name + ": " + value + "\r\n";
    }
    if (!upgrade) out += "Connection: close\r\n";
    return out + "\r\n";
}

}  // namespace orvik::browser
