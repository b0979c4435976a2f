/*
 * Checks parsed JSON values against expected types and yields plain C++ values, or errors placed
 * at a line and column. Callers carry a pointer string beside each value and extend it with
 * child_pointer as they descend, as the container readers here do for their elements. Decoder's
 * errors all go through the located document, which turns a pointer or an offset into a position.
 * For an object with known fields, record() comes first, because the parsed value no longer shows
 * that a key was repeated. Reading a file's text is a separate step that needs no decoder.
 */
#include "plugins/decode.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "sanitize/sanitize.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"


namespace orvik::plugin {

using nlohmann::json;

// The key is escaped so that a slash in it does not look like another level. record() compares
// these strings with the pointers stored by the parser, so both must be spelled the same way.
std::string child_pointer(const std::string& pointer, std::string_view key) {
    std::string out = pointer;
    orvik::json::append_pointer_token(out, key);
    return out;
}

std::string child_pointer(const std::string& pointer, std::size_t index) {
    return pointer + "/" + std::to_string(index);
}

// Strings are dumped as JSON, so quotes and control characters in them arrive escaped: `string
// "yes"`. Arrays and objects are named only by kind, which keeps messages short.
std::string describe_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + value.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Decoder::Error Decoder::fail(std::string message, const std::string& pointer) const {
    return document_.error_at(std::move(message), pointer);
}

Decoder::Error Decoder::invalid_type(const json& value, std::string_view expected, const std::string& pointer) const {
    return fail("invalid type: " + describe_value(value) + ", expected " + std::string(expected), pointer);
}

// An absent field has no position of its own, so the object that lacks it is reported.
Decoder::Error Decoder::missing(std::string_view field, const std::string& object_pointer) const {
    return fail("missing field `" + std::string(field) + "`", object_pointer);
}

Decoder::R<void> Decoder::record(const json& value, std::string_view expected, const std::string& pointer,
                                 std::initializer_list<std::string_view> known) const {
    if (!value.is_object()) return std::unexpected(invalid_type(value, expected, pointer));
    // Repeats were noted during parsing. The exact match on the pointer limits the check to direct
    // members of this object; nested objects are checked by their own call.
    for (const auto& repeat : document_.repeats) {
        if (repeat.object != pointer) continue;
        // A key the record does not know may occur any number of times.
        if (std::find(known.begin(), known.end(), repeat.key) == known.end()) continue;
        // The stored offset leads to the repeated key itself; a pointer could not tell the two
        // occurrences apart.
        return std::unexpected(document_.error_at_offset("duplicate field `" + repeat.key + "`", repeat.offset));
    }
    return {};
}

Decoder::R<std::string> Decoder::string(const json& value, const std::string& pointer) const {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", pointer));
    return value.get<std::string>();
}

Decoder::R<bool> Decoder::boolean(const json& value, const std::string& pointer) const {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean", pointer));
    return value.get<bool>();
}

Decoder::R<std::uint64_t> Decoder::u64(const json& value, const std::string& pointer) const {
    // Relies on the parser storing non-negative integers as unsigned. So 5 passes, -5 is an
    // integer of the wrong range ("invalid value"), and 5.0 or null has the wrong type.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return std::unexpected(fail("invalid value: " + describe_value(value) + ", expected u64", pointer));
    return std::unexpected(invalid_type(value, "u64", pointer));
}

Decoder::R<double> Decoder::number(const json& value, const std::string& pointer) const {
    // Integers are accepted too and converted to double, which is exact up to 2^53.
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64", pointer));
    return value.get<double>();
}

Decoder::R<std::vector<std::string>> Decoder::strings(const json& value, const std::string& pointer) const {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence", pointer));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The first element that is not a string ends the reading, and its index is part of the
        // pointer: `[1]` under /args fails at /args/0.
        auto text = string(value[i], child_pointer(pointer, i));
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

Decoder::R<std::map<std::string, std::string>> Decoder::string_map(const json& value, const std::string& pointer) const {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a map", pointer));
    std::map<std::string, std::string> out;
    for (const auto& [key, element] : value.items()) {
        // A null element is refused like any other non-string; it does not mean that the key is
        // absent.
        auto text = string(element, child_pointer(pointer, key));
        if (!text) return std::unexpected(text.error());
        out.emplace(key, std::move(*text));
    }
    return out;
}

Decoder::R<std::map<std::string, std::string>> Decoder::env_map(const json& value, const std::string& pointer) const {
    auto env = string_map(value, pointer);
    // Registration happens only once the whole map has decoded, and it outlasts the result: the
    // values stay registered even if the caller later rejects the record around them.
    if (env) sanitize::register_secrets(*env);
    return env;
}

std::expected<std::optional<std::string>, std::string> read_plugin_file(const std::filesystem::path& path) {
    // The largest possible limit means that no size cap applies here.
    auto read = util::read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    if (!read) {
        const auto& error = read.error();
        // A directory shows up as the system error EISDIR, but gets the same "not a regular file"
        // text as the other non-regular kinds.
        if (error.kind == util::RegularReadError::Kind::Os && error.os_error != EISDIR)
            return std::unexpected(std::generic_category().message(error.os_error));
        return std::unexpected(std::string("not a regular file"));
    }
    // The first test is for the optional: a file that does not exist has no text to check and
    // passes through as nullopt.
    if (*read && !util::is_valid_utf8(**read)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*read);
}

}  // namespace orvik::plugin
