#include "json/writer.hpp"

#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace orvik::json {

namespace {

// nlohmann's own compact form, for what the fast walk below leaves to it.
template <class Json>
std::string dump_by_library(const Json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        // Unreachable with the replace handler; a dump must still never throw.
        return "null";
    }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The library's dump, member by member, with strings copied in runs instead of
// byte by byte: a reply of many megabytes is written at memory speed.
template <class Json>
void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, it.key());
                out.push_back(':');
                append_value(out, it.value());
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, item);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string:
            append_string(out, value.template get_ref<const std::string&>());
            return;
        default:
            out += dump_by_library(value);
            return;
    }
}

template <class Json>
std::string dump_fast(const Json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

// The escaped bytes of well-formed text, without the quotes. Only ASCII bytes are
// escaped, so `text` may be a slice that cuts a character.
void append_escaped(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        p += find_special({p, std::size_t(end - p)});
        out.append(run, std::size_t(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
}

}  // namespace

std::size_t find_special(std::string_view text) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // A byte below 0x20, or one equal to '"' or '\\' (a zero byte after the xor).
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t slash = word ^ (kOnes * '\\');
        const std::uint64_t hit =
            ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
        if (hit & kHighs) break;
        p += 8;
    }
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    return std::size_t(p - text.data());
}

void append_string(std::string& out, std::string_view text) {
    // Ill-formed text takes the library's path, which replaces each bad sequence.
    if (!util::is_valid_utf8(text)) {
        out += dump_by_library(nlohmann::json(std::string(text)));
        return;
    }
    out.push_back('"');
    append_escaped(out, text);
    out.push_back('"');
}

PieceWriter::PieceWriter(std::size_t limit, std::function<void(std::string_view)> flush)
    : limit_(limit == 0 ? 1 : limit), flush_(std::move(flush)) {
    buffer_.reserve(limit_ + limit_ / 4 + 16);
}

PieceWriter& PieceWriter::raw(std::string_view text) {
    buffer_.append(text);
    flush_when_full();
    return *this;
}

PieceWriter& PieceWriter::string(std::string_view text) {
    if (!util::is_valid_utf8(text)) return raw(orvik::json::dump(nlohmann::json(std::string(text))));
    buffer_.push_back('"');
    // Each slice escapes to at most six bytes a byte; a quarter of the limit keeps a slice's output near it.
    const std::size_t slice = limit_ / 4 + 1;
    while (!text.empty()) {
        const std::string_view part = text.substr(0, slice);
        append_escaped(buffer_, part);
        text.remove_prefix(part.size());
        flush_when_full();
    }
    buffer_.push_back('"');
    flush_when_full();
    return *this;
}

PieceWriter& PieceWriter::value(const nlohmann::json& value) {
    if (value.is_string()) return string(value.get_ref<const std::string&>());
    return raw(orvik::json::dump(value));
}

void PieceWriter::finish() {
    if (!buffer_.empty()) flush_(buffer_);
    buffer_.clear();
}

void PieceWriter::flush_when_full() {
    if (buffer_.size() < limit_) return;
    flush_(buffer_);
    buffer_.clear();
}

std::string dump(const nlohmann::json& value) { return dump_fast(value); }
std::string dump(const OrderedJson& value) { return dump_fast(value); }

}  // namespace orvik::json
