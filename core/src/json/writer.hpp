// Writing JSON text: compact dumps that never fail, and strings escaped a slice at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvik::json {

// A JSON value whose object members keep insertion order: for records whose
// layout fixes the field order. Dynamic objects placed inside keep the sorted
// order they already have.
using OrderedJson = nlohmann::ordered_json;

// Compact text (no white space between tokens, non-ASCII written as is,
// control characters escaped); ill-formed UTF-8 in strings becomes U+FFFD.
std::string dump(const nlohmann::json& value);
std::string dump(const OrderedJson& value);
// The size of dump(value), found without holding that text.
std::size_t dump_size(const nlohmann::json& value);
// dump(value) in a string reserved at its size first: a text of many megabytes is
// not copied at each doubling of a growing one.
std::string dump_sized(const nlohmann::json& value);

// The offset of the first byte of `text` that a JSON string cannot hold as it is (a
// control character, '"' or '\\'), or text.size(). Reads eight bytes at a time.
std::size_t find_special(std::string_view text) noexcept;

// Appends `text` as a JSON string, exactly as dump would write it.
void append_string(std::string& out, std::string_view text);

// Writes JSON text through a bounded buffer that goes to `flush` whenever it holds
// `limit` bytes or more, and at finish(). Strings are escaped a slice at a time, so
// a text of many megabytes is never held whole in its escaped form. The bytes are
// exactly those of append_string and dump.
class PieceWriter {
public:
    PieceWriter(std::size_t limit, std::function<void(std::string_view)> flush);

    PieceWriter& raw(std::string_view text);
    PieceWriter& string(std::string_view text);
    PieceWriter& value(const nlohmann::json& value);
    // The compact text of `value` as a JSON string, the bytes of string(dump(value)),
    // escaped as it is written: that text is never held whole either.
    PieceWriter& dumped_string(const nlohmann::json& value);
    // Hands on what is left in the buffer.
    void finish();

private:
    void flush_when_full();

    std::size_t limit_;
    std::function<void(std::string_view)> flush_;
    std::string buffer_;
};

}  // namespace orvik::json
