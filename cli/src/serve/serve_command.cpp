// The daemon's command reader: the strict JSON reader checks the syntax, a small walk over the
// text then fills the record and places its errors where a streaming reader would stop.
#include "serve/serve_command.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "json/strict_check.hpp"
#include "json/strict_reader.hpp"

namespace orvik::cli {
namespace {

// Turns one line of JSON into a command record, or into an error text with a column. The line's
// syntax is checked as a whole first, and the walker relies on that: it steps over colons, commas
// and closing brackets without testing for mistakes. It moves one position through the text, cuts
// out each value and has it decoded, then stores it by field index. That index is the position in
// this table, which is also the order of the array form, and index 0 is the one required field.
constexpr std::array<std::string_view, 4> kFields{"cmd", "prompt", "tool_call_id", "decision"};

// Walks text already known to be one valid JSON value.
class Walker {
public:
    explicit Walker(std::string_view text) : text_(text) {}

    std::expected<ServeCommandLine, std::string> run() {
        skip_space();
        if (peek() == '{') return object();
        if (peek() == '[') return array();
        const std::size_t start = pos_;
        const nlohmann::json value = take_value();
        // For `5` the position is 1 after the value, and fail() caps the column at the text's
        // length, giving column 1.
        return fail(fmt::format("invalid type: {}, expected struct ServeCommand", describe(value, start)), pos_);
    }

private:
    std::expected<ServeCommandLine, std::string> object() {
        ++pos_;
        std::array<bool, 4> seen{};
        ServeCommandLine command;
        skip_space();
        while (peek() != '}') {
            const std::string key = take_value().get<std::string>();
            // Kept because a repeated key is reported here, not after its value: in
            // `{"cmd":"a","cmd":"b"}` the second key ends at offset 16, so the column is 17.
            const std::size_t after_key = pos_;
            skip_space();
            ++pos_;  // ':'
            skip_space();
            const std::size_t value_start = pos_;
            nlohmann::json value = take_value();
            for (std::size_t i = 0; i < kFields.size(); ++i) {
                if (key != kFields[i]) continue;
                // Tested before the value's type, so a second `cmd` holding a number is reported
                // as a duplicate.
                if (seen[i]) return fail(fmt::format("duplicate field `{}`", key), after_key);
                if (auto error = set_field(command, i, value, value_start)) return std::unexpected(*error);
                // Set for null too, so a null followed by a string under the same known key counts
                // as a duplicate.
                seen[i] = true;
            }
            skip_space();
            if (peek() == ',') ++pos_;
            skip_space();
        }
        ++pos_;
        // Stepping back one byte puts the error on the closing brace: column 14 for the 14 bytes
        // of `{"prompt":"x"}`.
        if (!seen[0]) return fail("missing field `cmd`", pos_ - 1);
        return command;
    }

    std::expected<ServeCommandLine, std::string> array() {
        ++pos_;
        ServeCommandLine command;
        std::size_t index = 0;
        skip_space();
        while (peek() != ']') {
            // Raised before a fifth element is decoded, so the column is that element's first byte
            // whatever its type.
            if (index == kFields.size()) return fail("trailing characters", pos_);
            const std::size_t value_start = pos_;
            nlohmann::json value = take_value();
            if (auto error = set_field(command, index, value, value_start)) return std::unexpected(*error);
            ++index;
            skip_space();
            if (peek() == ',') ++pos_;
            skip_space();
        }
        ++pos_;
        // Only an empty array is refused for its length; a shorter one leaves the remaining fields
        // absent.
        if (index == 0) return fail("invalid length 0, expected struct ServeCommand with 4 elements", pos_ - 1);
        return command;
    }

    // Takes a string value's text out of `value`: a prompt may be the whole line.
    std::optional<std::string> set_field(ServeCommandLine& command, std::size_t index, nlohmann::json& value,
                                         std::size_t start) {
        const bool optional = index != 0;
        // A null `cmd` does not return here and fails the string test below.
        if (value.is_null() && optional) return std::nullopt;
        if (!value.is_string()) {
            // An array or object is refused at its opening byte, a scalar only after its end:
            // `{"cmd":["a"]}` gives column 8, `{"cmd":5}` gives column 9.
            const std::size_t at = value.is_object() || value.is_array() ? start : pos_;
            return fail(fmt::format("invalid type: {}, expected a string", describe(value, start)), at).error();
        }
        std::string text = std::move(value.get_ref<std::string&>());
        switch (index) {
            case 0:
                command.cmd = std::move(text);
                break;
            case 1:
                command.prompt = std::move(text);
                break;
            case 2:
                command.tool_call_id = std::move(text);
                break;
            default:
                command.decision = std::move(text);
                break;
        }
        return std::nullopt;
    }

    std::string describe(const nlohmann::json& value, std::size_t start) const {
        switch (value.type()) {
            case nlohmann::json::value_t::null:
                return "null";
            case nlohmann::json::value_t::boolean:
                return fmt::format("boolean `{}`", value.get<bool>());
            case nlohmann::json::value_t::number_integer:
            case nlohmann::json::value_t::number_unsigned:
                return fmt::format("integer `{}`", value.dump());
            case nlohmann::json::value_t::number_float:
                return fmt::format("floating point `{}`", value.get<double>());
            case nlohmann::json::value_t::string:
                return fmt::format("string {}", value.dump());
            case nlohmann::json::value_t::array:
                return "sequence";
            case nlohmann::json::value_t::object:
                return "map";
            default:
                return std::string(text_.substr(start, pos_ - start));
        }
    }

    // The reader stops after the byte before `next`; columns are 1-based.
    std::unexpected<std::string> fail(std::string message, std::size_t next) const {
        // `next` is a 0-based offset, so adding 1 names the byte there; the cap covers a value
        // that ends the text.
        const std::size_t column = std::min(text_.size(), next + 1);
        return std::unexpected(fmt::format("{} at line 1 column {}", message, column));
    }

    // The zero byte returned at the end matches no bracket or comma, so callers need no length
    // test of their own.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // Decodes the value at pos_ and moves past it.
    nlohmann::json take_value() {
        const std::size_t start = pos_;
        // Counts open brackets, so the loop ends with the bracket that closes the value, or after
        // one pass for a string or other scalar.
        int depth = 0;
        do {
            const char c = text_[pos_];
            if (c == '"') {
                // Strings are skipped whole, so a bracket inside one, as in `{"y":"}"}`, does not
                // change the depth. The byte after a backslash is skipped too, otherwise `\"`
                // would end the string early.
                for (++pos_; text_[pos_] != '"'; ++pos_)
                    if (text_[pos_] == '\\') ++pos_;
                ++pos_;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++pos_;
            } else if (c == '}' || c == ']') {
                --depth;
                ++pos_;
            } else if (depth > 0) {
                ++pos_;
            } else {
                // A number or literal standing alone has no closing mark, so it runs up to a
                // delimiter or the end of the text.
                while (pos_ < text_.size() &&
                       std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos)
                    ++pos_;
            }
        } while (depth > 0);
        // Dereferenced without a test: a value cut from a line that passed the syntax check is
        // itself valid JSON.
        return *json::parse_strict(text_.substr(start, pos_ - start));
    }

    // A view, not a copy: the line must outlive the walker.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<ServeCommandLine, std::string> parse_serve_command(std::string_view line) {
    // Must come first, since the walker's inner loops do not check for the end of the text. A
    // syntax error is therefore reported ahead of a wrong or missing field anywhere in the line.
    if (auto syntax = json::check_strict(line); !syntax) return std::unexpected(syntax.error().to_string());
    return Walker(line).run();
}

}  // namespace orvik::cli
