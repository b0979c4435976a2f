// Builds the validation keywords of one schema object (type, enum, bounds, lengths, required...).
#include "schema/compiler.hpp"
#include "schema/keywords.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "json/writer.hpp"

namespace orvik::schema::detail {
namespace {

// Turns one type name into its bit. "number" yields two bits, so a value that is an integer also
// satisfies it, while "integer" yields one. A name that is not a string, such as 5, skips the
// table and reaches the same error as a misspelled one, with its JSON text in the message.
std::expected<unsigned, std::string> type_bit(const json& name, const std::string& location) {
    static constexpr std::pair<std::string_view, unsigned> kTypes[] = {
        {"null", kNull},      {"boolean", kBoolean},          {"object", kObject},
        {"array", kArray},    {"number", kNumber | kInteger}, {"string", kString},
        {"integer", kInteger}};
    if (name.is_string()) {
        for (auto [text, bit] : kTypes) {
            if (name.get_ref<const std::string&>() == text) return bit;
        }
    }
    return std::unexpected(keyword_error(
        location, "type",
        fmt::format("names an unknown type {}", orvik::json::dump(name))));
}

}  // namespace

// Reads a count such as a length limit. Integers are taken as they are; a float passes when it has
// no fractional part, so 3.0 gives 3 while 2.5, -1 and a string give an error naming the keyword.
std::expected<std::uint64_t, std::string> non_negative(const json& value, const std::string& location,
                                                       std::string_view keyword) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // JSON built in code can hold a non-negative number as a signed integer, which the unsigned
    // test above does not accept.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && d >= 0 && std::floor(d) == d) {
            // A double of 2^64 (about 1.845e19) or more does not fit the result, and casting it
            // would be undefined behaviour. Values from 1.8e19 up are therefore clamped to the
            // largest count: 1e30 becomes the 64-bit maximum.
            return d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
        }
    }
    return std::unexpected(keyword_error(location, keyword, "must be a non-negative integer"));
}

// Copies the strings out in their order, duplicates included. One item of another type fails the
// whole list; an empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> string_list(const json& value, const std::string& location,
                                                                 std::string_view keyword) {
    std::vector<std::string> out;
    if (!value.is_array()) return std::unexpected(keyword_error(location, keyword, "must be an array of strings"));
    for (const auto& item : value) {
        if (!item.is_string()) return std::unexpected(keyword_error(location, keyword, "must be an array of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Null means the keyword is absent. A keyword present with the JSON value null still gives a
// pointer, so callers go on to their type check. The pointer leads into the schema and lasts no
// longer than it does.
const json* find_keyword(const json& schema, std::string_view keyword) {
    auto it = schema.find(keyword);
    return it == schema.end() ? nullptr : &*it;
}

// Appends a keyword object to the node for each validation keyword found, in the order of the
// blocks below. The first malformed keyword ends the work with its error. compile_node calls this
// for object schemas whose resource has the validation vocabulary on, after the references are
// compiled.
Compiler::Status Compiler::compile_validation(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    const std::string& at = info.location;
    if (const json* type = find_keyword(schema, "type")) {
        auto keyword = std::make_unique<TypeKeyword>();
        if (type->is_array()) {
            for (const auto& name : *type) {
                auto bit = type_bit(name, at);
                if (!bit) return std::unexpected(bit.error());
                // The bits add up, so ["string", "null"] accepts either type.
                keyword->mask |= *bit;
            }
        } else {
            auto bit = type_bit(*type, at);
            if (!bit) return std::unexpected(bit.error());
            keyword->mask = *bit;
        }
        node.keywords.push_back(std::move(keyword));
    }
    if (const json* values = find_keyword(schema, "enum")) {
        if (!values->is_array()) return std::unexpected(keyword_error(at, "enum", "must be an array"));
        auto keyword = std::make_unique<EnumKeyword>();
        keyword->values.assign(values->begin(), values->end());
        node.keywords.push_back(std::move(keyword));
    }
    // Draft 4 has no "const", so there it is passed over like an unknown keyword. From Draft 6 on,
    // its value may be of any JSON type, which is why no check follows.
    if (draft >= Draft::Draft6) {
        if (const json* value = find_keyword(schema, "const")) {
            auto keyword = std::make_unique<ConstKeyword>();
            keyword->value = *value;
            node.keywords.push_back(std::move(keyword));
        }
    }
    using Bound = NumberBoundKeyword::Kind;
    // Handles one of the four bound names. The kind is a by-value parameter, so the Draft 4 switch
    // to an exclusive kind affects this call alone.
    auto bound = [&](std::string_view name, Bound kind) -> Status {
        const json* value = find_keyword(schema, name);
        if (value == nullptr) return {};
        // In Draft 4 these two names are flags and produce no keyword of their own. This call just
        // checks their type; the call for "minimum" or "maximum" reads the flag, so a flag without
        // its bound has no effect.
        if (draft == Draft::Draft4 && (name == "exclusiveMinimum" || name == "exclusiveMaximum")) {
            if (!value->is_boolean()) return std::unexpected(keyword_error(at, name, "must be a boolean"));
            return {};
        }
        if (!value->is_number()) return std::unexpected(keyword_error(at, name, "must be a number"));
        if (draft == Draft::Draft4) {
            // Draft 4 spells exclusive bounds as a boolean beside "minimum"/"maximum".
            const json* flag = find_keyword(schema, kind == Bound::Minimum ? "exclusiveMinimum" : "exclusiveMaximum");
            // A flag that is not a boolean is passed over here and reported when the loop below
            // reaches its own name. With "minimum": 5 and "exclusiveMinimum": true, the kind
            // becomes ExclusiveMinimum with limit 5, so 5 itself fails.
            if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
                kind = kind == Bound::Minimum ? Bound::ExclusiveMinimum : Bound::ExclusiveMaximum;
            }
        }
        auto keyword = std::make_unique<NumberBoundKeyword>();
        keyword->kind = kind;
        keyword->limit = *value;
        node.keywords.push_back(std::move(keyword));
        return {};
    };
    for (auto [name, kind] : {std::pair{"minimum", Bound::Minimum}, std::pair{"maximum", Bound::Maximum},
                              std::pair{"exclusiveMinimum", Bound::ExclusiveMinimum},
                              std::pair{"exclusiveMaximum", Bound::ExclusiveMaximum}}) {
        if (auto s = bound(name, kind); !s) return s;
    }
    if (const json* value = find_keyword(schema, "multipleOf")) {
        // The number test must come first: get<double>() throws on a value that is not a number.
        // Both 0 and -2 are refused.
        bool positive = value->is_number() && value->get<double>() > 0;
        if (!positive) return std::unexpected(keyword_error(at, "multipleOf", "must be a number greater than 0"));
        auto keyword = std::make_unique<MultipleOfKeyword>();
        keyword->divisor = *value;
        node.keywords.push_back(std::move(keyword));
    }
    // Length-like pairs share one check each.
    auto limits = [&](std::string_view min_name, std::string_view max_name, auto keyword) -> Status {
        const json* min = find_keyword(schema, min_name);
        const json* max = find_keyword(schema, max_name);
        if (min == nullptr && max == nullptr) return {};
        if (min != nullptr) {
            auto n = non_negative(*min, at, min_name);
            if (!n) return std::unexpected(n.error());
            keyword->min = *n;
        }
        if (max != nullptr) {
            auto n = non_negative(*max, at, max_name);
            if (!n) return std::unexpected(n.error());
            keyword->max = *n;
        }
        node.keywords.push_back(std::move(keyword));
        return {};
    };
    if (auto s = limits("minLength", "maxLength", std::make_unique<StringLengthKeyword>()); !s) return s;
    if (auto s = limits("minItems", "maxItems", std::make_unique<ArrayLengthKeyword>()); !s) return s;
    if (auto s = limits("minProperties", "maxProperties", std::make_unique<ObjectSizeKeyword>()); !s) return s;
    if (const json* pattern = find_keyword(schema, "pattern")) {
        if (!pattern->is_string()) return std::unexpected(keyword_error(at, "pattern", "must be a string"));
        // Compiling the expression here makes a bad pattern an error of the schema instead of one
        // met while validating.
        auto regex = EcmaRegex::try_compile(pattern->get_ref<const std::string&>());
        if (!regex) return std::unexpected(keyword_error(at, "pattern", regex.error()));
        node.keywords.push_back(std::make_unique<PatternKeyword>(pattern->get<std::string>(), std::move(*regex)));
    }
    if (const json* unique = find_keyword(schema, "uniqueItems")) {
        if (!unique->is_boolean()) return std::unexpected(keyword_error(at, "uniqueItems", "must be a boolean"));
        // A value of false demands nothing, so it leaves no keyword on the node.
        if (unique->get<bool>()) node.keywords.push_back(std::make_unique<UniqueItemsKeyword>());
    }
    if (const json* required = find_keyword(schema, "required")) {
        auto names = string_list(*required, at, "required");
        if (!names) return std::unexpected(names.error());
        auto keyword = std::make_unique<RequiredKeyword>();
        keyword->names = std::move(*names);
        node.keywords.push_back(std::move(keyword));
    }
    // Earlier drafts do not have this keyword, so it is ignored there.
    if (draft >= Draft::Draft2019_09) {
        if (const json* dependent = find_keyword(schema, "dependentRequired")) {
            if (!dependent->is_object()) {
                return std::unexpected(keyword_error(at, "dependentRequired", "must be an object"));
            }
            auto keyword = std::make_unique<DependenciesKeyword>();
            for (auto it = dependent->begin(); it != dependent->end(); ++it) {
                auto names = string_list(*it, at, "dependentRequired");
                if (!names) return std::unexpected(names.error());
                // An entry "a": ["b", "c"] is stored as the pair of "a" and the names b and c: an
                // object that has a must have both.
                keyword->required.emplace_back(it.key(), std::move(*names));
            }
            node.keywords.push_back(std::move(keyword));
        }
    }
    return {};
}

}  // namespace orvik::schema::detail
