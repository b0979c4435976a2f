/*
 * Parses JSON strictly by recursive descent and reports errors by line and column. parse_strict,
 * check_strict and parse_located each run one Reader over the text; they differ in whether string
 * values are kept and whether value positions are recorded. The Reader carries a byte position
 * forward and stops at the first Failure, which holds only an offset; locate_offset turns that
 * into a line and column afterwards. parse_located also fills a LocatedDocument, whose error
 * methods let a caller place its own errors on a value already read.
 */
#include "json/strict_reader.hpp"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "json/strict_check.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::json {

namespace {

using nlohmann::json;

struct Failure {
    std::string message;
    std::size_t offset;  // offending byte; text.size() means end of input
};

}  // namespace

// Escapes a token as JSON Pointer requires, so a key containing '/' cannot be taken for two
// levels: "a/b~c" is appended as "/a~1b~0c".
void append_pointer_token(std::string& pointer, std::string_view token) {
    pointer += '/';
    for (char c : token) {
        if (c == '~') {
            pointer += "~0";
        } else if (c == '/') {
            pointer += "~1";
        } else {
            pointer += c;
        }
    }
}

namespace {

// pos_ is the next unread byte, and each successful read leaves it just past what was read. The
// options are held by reference and must outlive the Reader.
class Reader {
public:
    Reader(std::string_view text, const ParseOptions& options, LocatedDocument* located = nullptr,
           bool keep_strings = true)
        : text_(text), options_(options), located_(located), keep_strings_(keep_strings) {}

    std::expected<json, Failure> read_document() {
        skip_space();
        json value;
        // The document itself is at depth 0; the first array or object inside it counts as 1.
        if (auto failure = read_value(value, 0)) return std::unexpected(*failure);
        skip_space();
        if (pos_ < text_.size()) return std::unexpected(Failure{"trailing characters", pos_});
        return value;
    }

private:
    using Outcome = std::optional<Failure>;

    bool at_end() const { return pos_ >= text_.size(); }
    // Callers must rule out at_end() first, since nothing here checks the index.
    char peek() const { return text_[pos_]; }
    Failure fail(std::string message) const { return {std::move(message), pos_}; }
    Failure eof(const char* what) const { return {std::string("EOF while parsing ") + what, text_.size()}; }

    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    // Records where each value ends under its JSON Pointer, with "" for the whole document. When a
    // key is repeated, the later value's end replaces the earlier one.
    Outcome read_value(json& out, std::size_t depth) {
        auto failure = read_bare_value(out, depth);
        if (!failure && located_) located_->ends[pointer_] = pos_;
        return failure;
    }

    Outcome read_bare_value(json& out, std::size_t depth) {
        if (at_end()) return eof("a value");
        switch (peek()) {
            case '{':
                return read_object(out, depth + 1);
            case '[':
                return read_array(out, depth + 1);
            case '"': {
                std::string text;
                // Without keep_strings_ the string is still checked in full, but the value stored
                // is an empty string.
                if (auto failure = read_string(keep_strings_ ? &text : nullptr)) return failure;
                out = std::move(text);
                return std::nullopt;
            }
            case 't':
                return read_literal("true", json(true), out);
            case 'f':
                return read_literal("false", json(false), out);
            case 'n':
                return read_literal("null", json(nullptr), out);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number(out);
                return fail("expected value");
        }
    }

    // Reports the first byte that differs: "trux" fails at the 'x', while "tru" fails as end of
    // input. Text after the word is left for the caller to refuse.
    Outcome read_literal(std::string_view word, json value, json& out) {
        for (char expected : word) {
            if (at_end()) return eof("a value");
            if (peek() != expected) return fail("expected ident");
            ++pos_;
        }
        out = std::move(value);
        return std::nullopt;
    }

    // Checks the depth before consuming the bracket, so the error lands on the bracket that goes
    // too deep: with max_depth 2, "[[[" fails at offset 2.
    Outcome enter(std::size_t depth) {
        if (depth > options_.max_depth) return fail("recursion limit exceeded");
        ++pos_;
        skip_space();
        return std::nullopt;
    }

    Outcome read_array(json& out, std::size_t depth) {
        if (auto failure = enter(depth)) return failure;
        out = json::array();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return std::nullopt;
        }
        for (;;) {
            if (at_end()) return eof("a list");
            json element;
            const std::size_t mark = pointer_.size();
            // The element is added only after it has been read, so out.size() is still its index.
            // With pointer_ at "/a", the fourth element is read as "/a/3".
            if (located_) append_pointer_token(pointer_, std::to_string(out.size()));
            auto failure = read_value(element, depth);
            // Cut back before the failure check, so pointer_ names this array again whichever way
            // the read went.
            pointer_.resize(mark);
            if (failure) return failure;
            out.push_back(std::move(element));
            skip_space();
            if (at_end()) return eof("a list");
            if (peek() == ']') {
                ++pos_;
                return std::nullopt;
            }
            if (peek() != ',') return fail("expected `,` or `]`");
            ++pos_;
            skip_space();
            if (!at_end() && peek() == ']') return fail("trailing comma");
        }
    }

    Outcome read_object(json& out, std::size_t depth) {
        if (auto failure = enter(depth)) return failure;
        out = json::object();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return std::nullopt;
        }
        for (;;) {
            if (at_end()) return eof("an object");
            if (peek() != '"') return fail("key must be a string");
            std::string key;
            // Keys are decoded even when string values are not kept, because finding repeats needs
            // them.
            if (auto failure = read_string(&key)) return failure;
            if (out.contains(key)) {
                if (options_.reject_duplicate_keys)
                    return Failure{"duplicate field `" + key + "`", pos_ - 1};  // at the key's closing quote
                // pointer_ still names the enclosing object here; the key is stored beside it.
                if (located_) located_->repeats.push_back({pointer_, key, pos_ - 1});
            }
            skip_space();
            if (at_end()) return eof("an object");
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
            skip_space();
            json value;
            const std::size_t mark = pointer_.size();
            if (located_) append_pointer_token(pointer_, key);
            auto failure = read_value(value, depth);
            pointer_.resize(mark);
            if (failure) return failure;
            // A repeated key that was allowed through overwrites the earlier value, so the last
            // one wins.
            out[key] = std::move(value);
            skip_space();
            if (at_end()) return eof("an object");
            if (peek() == '}') {
                ++pos_;
                return std::nullopt;
            }
            if (peek() != ',') return fail("expected `,` or `}`");
            ++pos_;
            skip_space();
            if (!at_end() && peek() == '}') return fail("trailing comma");
        }
    }

    // Gives nullopt both at the end of the text and at a non-hex character, leaving pos_ there;
    // callers use at_end() to choose between the two errors.
    std::optional<std::uint32_t> read_hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return std::nullopt;
            const int digit = util::hex_digit_value(peek());
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++pos_;
        }
        return value;
    }

    // `out` null: checked, not kept.
    Outcome read_escape(std::string* out) {
        if (at_end()) return eof("a string");
        const char c = peek();
        ++pos_;
        char decoded = 0;
        switch (c) {
            case '"':
                decoded = '"';
                break;
            case '\\':
                decoded = '\\';
                break;
            case '/':
                decoded = '/';
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u':
                break;
            default:
                // Steps back so that the error points at the unknown character, not at the one
                // after it.
                --pos_;
                return fail("invalid escape");
        }
        if (c != 'u') {
            if (out) *out += decoded;
            return std::nullopt;
        }
        auto hex = read_hex4();
        if (!hex) return at_end() ? eof("a string") : fail("invalid escape");
        char32_t cp = *hex;
        // Surrogate errors point at the last digit of the escape that cannot be paired.
        const Failure lone{"lone leading surrogate in hex escape", pos_ - 1};
        if (cp >= 0xDC00 && cp <= 0xDFFF) return lone;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return eof("a string");
            if (text_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
            pos_ += 2;
            auto low = read_hex4();
            if (!low) return at_end() ? eof("a string") : fail("invalid escape");
            if (*low < 0xDC00 || *low > 0xDFFF) return Failure{lone.message, pos_ - 1};
            // Joins ten bits from each half: for D83D and DE00, 0x3D shifted by 10 is 0xF400, and
            // adding 0x10000 and 0x200 gives 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) util::append_utf8(*out, cp);
        return std::nullopt;
    }

    // The bytes from pos_ to the string's closing quote (or the end): its decoded form is no longer.
    std::size_t raw_string_length() const {
        std::size_t from = pos_;
        while (from < text_.size()) {
            const void* quote = std::memchr(text_.data() + from, '"', text_.size() - from);
            if (!quote) break;
            const std::size_t at = std::size_t(static_cast<const char*>(quote) - text_.data());
            std::size_t slashes = 0;
            while (at - slashes > pos_ && text_[at - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) return at - pos_;
            from = at + 1;
        }
        return text_.size() - pos_;
    }

    // `out` null: checked, not kept.
    Outcome read_string(std::string* out) {
        ++pos_;  // opening quote
        // A long string is decoded into one block of its size, not grown by doubling.
        if (out && text_.size() - pos_ > kReserveFrom) {
            const std::size_t length = raw_string_length();
            if (length > kReserveFrom) out->reserve(out->size() + length);
        }
        for (;;) {
            // Takes a run of plain ASCII and appends it in one go; the loop then handles the byte
            // that ended the run.
            const std::size_t start = pos_;
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20 &&
                   static_cast<unsigned char>(peek()) < 0x80)
                ++pos_;
            if (out) out->append(text_.substr(start, pos_ - start));
            if (at_end()) return eof("a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return std::nullopt;
            }
            if (c == '\\') {
                ++pos_;
                if (auto failure = read_escape(out)) return failure;
            } else if (c < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                // Decoding serves only as validation; the original bytes are what gets copied.
                const util::Utf8Step step = util::decode_utf8(text_, pos_);
                if (!step.valid) return fail("invalid unicode code point");
                if (out) out->append(text_.substr(pos_, step.length));
                pos_ += step.length;
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Returns how many digits were passed, so 0 tells read_number that a required digit is
    // missing.
    std::size_t digits() {
        const std::size_t start = pos_;
        while (!at_end() && is_digit(peek())) ++pos_;
        return pos_ - start;
    }

    // Walks the JSON number grammar by hand first, since from_chars follows other rules and would
    // take a leading zero as in "01". Conversion then tries an integer if there is no fraction or
    // exponent, and falls back to a double.
    Outcome read_number(json& out) {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (at_end()) return eof("a value");
        if (!is_digit(peek())) return fail("invalid number");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) return fail("invalid number");
        } else {
            digits();
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            ++pos_;
            is_float = true;
            // Text that stops after the point is unfinished input, so "1." gives the EOF error and
            // "1.x" gives "invalid number".
            if (at_end()) return eof("a value");
            if (digits() == 0) return fail("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            is_float = true;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return eof("a value");
            if (digits() == 0) return fail("invalid number");
        }
        const std::string_view number = text_.substr(start, pos_ - start);
        if (!is_float) {
            if (negative) {
                std::int64_t value;
                auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
                // -0 stays a float, so its sign survives a round trip.
                if (ec == std::errc() && value != 0) {
                    out = value;
                    return std::nullopt;
                }
            } else {
                // An integer beyond 64 bits is not an error: 18446744073709551616 fails here and
                // is read as a double below.
                std::uint64_t value;
                auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
                if (ec == std::errc()) {
                    out = value;
                    return std::nullopt;
                }
            }
        }
        double value;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // from_chars reports too large and too small alike and leaves value unset, so overflows()
        // decides between them: "1e400" is refused, "-1e-400" becomes -0.0.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(number)) return Failure{"number out of range", start};
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc()) {
            return Failure{"invalid number", start};
        }
        out = value;
        return std::nullopt;
    }

    // For an out-of-range literal: true when too large, false when too small (it then reads as zero).
    static bool overflows(std::string_view number) {
        std::size_t i = number.front() == '-' ? 1 : 0;
        long magnitude = 0;  // decimal exponent of the leading significant digit
        std::size_t int_digits = 0;
        while (i < number.size() && is_digit(number[i])) ++int_digits, ++i;
        bool int_is_zero = int_digits == 1 && number[i - 1] == '0';
        if (!int_is_zero) {
            // The leading digit's exponent is one less than the digit count: "123" gives 2.
            magnitude = static_cast<long>(int_digits) - 1;
        } else {
            long zeros = 0;
            if (i < number.size() && number[i] == '.') {
                ++i;
                while (i < number.size() && number[i] == '0') ++zeros, ++i;
            }
            // For "0.001" two zeros follow the point, so the first significant digit has exponent
            // -3.
            magnitude = -(zeros + 1);
        }
        const auto e = number.find_first_of("eE");
        long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = number.substr(e + 1);
            const bool minus = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
            // Clamped, so adding the magnitude cannot overflow: "7e9223372036854775807"
            // would wrap to a negative sum and read as zero.
            constexpr long kLimit = std::numeric_limits<long>::max() / 4;
            // An exponent too long for a long also lands here; it takes the limit, and its sign is
            // applied afterwards.
            if (ec != std::errc() || exponent > kLimit) exponent = kLimit;
            if (minus) exponent = -exponent;
        }
        // The sign of the sum is enough, because only literals already outside the range of double
        // arrive: "0.001e400" gives 397, too large, and "1e-400" gives -400, too small.
        return magnitude + exponent > 0;
    }

    static constexpr std::size_t kReserveFrom = 4096;

    std::string_view text_;
    const ParseOptions& options_;
    LocatedDocument* located_;
    bool keep_strings_;
    // Path of the value being read, maintained only when located_ is set.
    std::string pointer_;
    std::size_t pos_ = 0;
};

}  // namespace

ParseError locate_offset(std::string_view text, std::string message, std::size_t offset) {
    const Failure failure{std::move(message), offset};
    ParseError error{failure.message, 1, 0};
    // At end of input the position is the last byte read (serde-style), else the offending byte.
    const std::size_t last = failure.offset < text.size() ? failure.offset + 1 : text.size();
    for (std::size_t i = 0; i < last; ++i) {
        if (text[i] == '\n') {
            ++error.line;
            error.column = 0;
        } else {
            ++error.column;
        }
    }
    return error;
}

std::string ParseError::to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<nlohmann::json, ParseError> parse_strict(std::string_view text, const ParseOptions& options) {
    Reader reader(text, options);
    auto value = reader.read_document();
    if (!value) return std::unexpected(locate_offset(text, value.error().message, value.error().offset));
    return std::move(*value);
}

// Runs the same Reader as parse_strict, which is why the errors agree, and drops the resulting
// value.
std::expected<void, ParseError> check_strict(std::string_view text, const ParseOptions& options) {
    Reader reader(text, options, nullptr, false);
    auto value = reader.read_document();
    if (!value) return std::unexpected(locate_offset(text, value.error().message, value.error().offset));
    return {};
}

std::expected<LocatedDocument, ParseError> parse_located(std::string_view text, const ParseOptions& options) {
    LocatedDocument document;
    document.text = std::string(text);
    // The Reader views the document's own copy and writes into its ends and repeats, so document
    // has to stay in place until reading is done.
    Reader reader(document.text, options, &document);
    auto value = reader.read_document();
    if (!value) return std::unexpected(locate_offset(text, value.error().message, value.error().offset));
    document.value = std::move(*value);
    return document;
}

// Finds the value by its JSON Pointer; a pointer that was never recorded places the error on the
// first byte of the text.
ParseError LocatedDocument::error_at(std::string message, const std::string& pointer) const {
    const auto end = ends.find(pointer);
    // Errors are placed on the last byte of the value concerned, like the reader's own.
    const std::size_t offset = end == ends.end() || end->second == 0 ? 0 : end->second - 1;
    return locate_offset(text, std::move(message), offset);
}

ParseError LocatedDocument::error_at_offset(std::string message, std::size_t offset) const {
    return locate_offset(text, std::move(message), offset);
}

}  // namespace orvik::json
