#include "json/writer.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The escape of a byte that needs one; returns the end of what was written.
char* put_escape(char* out, unsigned char c) {
    out[0] = '\\';
    switch (c) {
        case '"': out[1] = '"'; return out + 2;
        case '\\': out[1] = '\\'; return out + 2;
        case '\b': out[1] = 'b'; return out + 2;
        case '\f': out[1] = 'f'; return out + 2;
        case '\n': out[1] = 'n'; return out + 2;
        case '\r': out[1] = 'r'; return out + 2;
        case '\t': out[1] = 't'; return out + 2;
        default: {
            constexpr char kHex[] = "0123456789abcdef";
            const char escaped[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            std::memcpy(out + 1, escaped, sizeof escaped);
            return out + 6;
        }
    }
}

#if defined(__SSE2__)
// The bytes of 16 that need an escape, as a bit mask.
unsigned special_mask(__m128i v) {
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, slash))));
}
#endif

// Escapes [p, end) to `out`, which has room for six bytes a byte; returns the end
// of what was written. The plain bytes are copied sixteen at a time, those past an
// escape included: they are written over by what follows, inside the room an
// escape of the rest could need.
char* escape_to(char* out, const char* p, const char* const end) {
    while (p < end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            const unsigned bits = special_mask(v);
            if (bits == 0) {
                p += 16;
                out += 16;
                continue;
            }
            const int plain = __builtin_ctz(bits);
            p += plain;
            out += plain;
        } else
#endif
        {
            while (p < end && !needs_escape(static_cast<unsigned char>(*p))) *out++ = *p++;
            if (p == end) break;
        }
        out = put_escape(out, static_cast<unsigned char>(*p++));
    }
    return out;
}

// The escaped bytes of well-formed text, without the quotes. Only ASCII bytes are
// escaped, so `text` may be a slice that cuts a character. Written a block at a
// time into room for its worst case, so a long text does not reserve six times itself.
void append_escaped(std::string& out, std::string_view text) {
    constexpr std::size_t kBlock = 64 << 10;
    while (!text.empty()) {
        const std::string_view part = text.substr(0, kBlock);
        const std::size_t old = out.size();
        out.resize_and_overwrite(old + 6 * part.size(), [&](char* buffer, std::size_t) {
            return std::size_t(escape_to(buffer + old, part.data(), part.data() + part.size()) - buffer);
        });
        text.remove_prefix(part.size());
    }
}

}  // namespace

std::size_t find_special(std::string_view text) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__SSE2__)
    while (end - p >= 16) {
        const unsigned bits = special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (bits != 0) return std::size_t(p - text.data()) + unsigned(__builtin_ctz(bits));
        p += 16;
    }
#endif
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
    // Room for a full buffer and the worst case of one slice of a string.
    buffer_.reserve(limit_ + 6 * (limit_ / 4 + 1) + 16);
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
    // Member by member as dump goes, so a long string deep inside is escaped in slices too.
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            raw("{");
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) raw(",");
                first = false;
                string(it.key()).raw(":").value(it.value());
            }
            return raw("}");
        }
        case nlohmann::json::value_t::array: {
            raw("[");
            bool first = true;
            for (const auto& item : value) {
                if (!first) raw(",");
                first = false;
                this->value(item);
            }
            return raw("]");
        }
        case nlohmann::json::value_t::string:
            return string(value.get_ref<const std::string&>());
        default:
            return raw(orvik::json::dump(value));
    }
}

PieceWriter& PieceWriter::dumped_string(const nlohmann::json& value) {
    // A dump is well-formed UTF-8 (ill-formed strings come out replaced), so string()
    // would escape it slice by slice as well; here the slices come from the dump itself.
    buffer_.push_back('"');
    PieceWriter text(limit_ / 8 + 1, [this](std::string_view piece) {
        append_escaped(buffer_, piece);
        flush_when_full();
    });
    text.value(value);
    text.finish();
    buffer_.push_back('"');
    flush_when_full();
    return *this;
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

std::size_t dump_size(const nlohmann::json& value) {
    std::size_t size = 0;
    PieceWriter counter(16 << 10, [&](std::string_view piece) { size += piece.size(); });
    counter.value(value);
    counter.finish();
    return size;
}

std::string dump_sized(const nlohmann::json& value) {
    std::string text;
    text.reserve(dump_size(value));
    PieceWriter writer(16 << 10, [&](std::string_view piece) { text.append(piece); });
    writer.value(value);
    writer.finish();
    return text;
}

}  // namespace orvik::json
