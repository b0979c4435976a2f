// Builds the keyword checks of one schema object, checking each keyword's value on the way.
#include "schema/compiler.hpp"
#include "schema/keywords.hpp"
#include "schema/uri.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace orvik::schema::detail {
namespace {

// Turns the members of one schema object into keyword objects on a node, refusing a malformed
// value with a message that names the keyword and the location. Small helpers look members up and
// convert counts, string lists and type names; the Compiler methods build on them and hand errors
// straight on. Plain checks are complete as soon as they are appended. Keywords with nested
// schemas get their nodes from subschema(), and references wait in pending_ for a callback to set
// their target. The resource's draft picks the keywords and their meaning.
std::expected<std::uint64_t, std::string> non_negative(const json& value, const std::string& location,
                                                       std::string_view keyword) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The JSON library keeps signed and unsigned integers apart, so a non-negative number may
    // still be stored as signed.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // JSON Schema treats a number with a zero fraction as an integer: 3.0 is accepted as 3,
        // while 2.5 and -1.0 are refused.
        if (std::isfinite(d) && d >= 0 && std::floor(d) == d) {
            // Converting a double of 2^64 (about 1.845e19) or more to 64 bits is undefined, so
            // values from 1.8e19 up become the largest count: 1e30 gives the maximum.
            return d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
        }
    }
    return std::unexpected(keyword_error(location, keyword, "must be a non-negative integer"));
}

// One item that is not a string refuses the whole list. An empty array gives an empty list, and
// duplicates are kept.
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

// Maps a type name to its bits. "number" carries the integer bit too, so that integers pass as
// numbers, while "integer" carries its own bit alone.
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
    // A value that is no string at all also ends up here and is printed as JSON. The "replace"
    // handler keeps dump() from throwing on invalid UTF-8 in the name.
    return std::unexpected(keyword_error(
        location, "type",
        fmt::format("names an unknown type {}", name.dump(-1, ' ', false, json::error_handler_t::replace))));
}

// Returns null only when the member is absent; a member whose value is JSON null gives a valid
// pointer. The pointer leads into the schema, so it holds only while the schema stays in place and
// unchanged.
const json* find(const json& schema, std::string_view keyword) {
    auto it = schema.find(keyword);
    return it == schema.end() ? nullptr : &*it;
}

}  // namespace

// Adds the reference keywords with no target yet and leaves the binding to callbacks, since a
// reference may point to a schema that has not been compiled at this stage.
Compiler::Status Compiler::compile_references(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    // The generic parameter lets each keyword pass its own lambda. The keyword is already on the
    // node when this runs, so a value that is not a string fails the method with the keyword left
    // in place.
    auto defer = [&](std::string_view keyword, auto bind) -> Status {
        const json* value = find(schema, keyword);
        if (value == nullptr) return {};
        if (!value->is_string()) return std::unexpected(keyword_error(info.location, keyword, "must be a string"));
        pending_.push_back(Pending{info.resource, value->get<std::string>(), info.location, std::move(bind)});
        return {};
    };
    if (schema.contains("$ref")) {
        auto keyword = std::make_unique<RefKeyword>();
        // Taken before the move, as the unique_ptr is empty afterwards. The object itself does not
        // move, so the callback can write through this pointer for as long as the node keeps the
        // keyword.
        RefKeyword* raw = keyword.get();
        node.keywords.push_back(std::move(keyword));
        if (auto s = defer("$ref", [raw](const Target& t, std::string_view) { raw->target = t.node; }); !s) return s;
    }
    // "$dynamicRef" belongs to 2020-12 and "$recursiveRef" to 2019-09; in other drafts they are
    // passed over here without an error.
    if (draft == Draft::Draft2020_12 && schema.contains("$dynamicRef")) {
        auto keyword = std::make_unique<DynamicRefKeyword>();
        DynamicRefKeyword* raw = keyword.get();
        node.keywords.push_back(std::move(keyword));
        // Captured as a plain pointer because the callback runs later and has to reach the flag on
        // the compiled result.
        Compiled* out = out_.get();
        auto bind = [raw, out](const Target& t, std::string_view fragment) {
            raw->target = t.node;
            // Only a plain-name fragment that lands on a "$dynamicAnchor" turns dynamic.
            if (!fragment.empty() && fragment.front() != '/' &&
                t.resource->dynamic_anchors.contains(std::string(fragment))) {
                // For "#item" the fragment is "item": if the target's resource lists it as a
                // dynamic anchor, the name is stored and the whole result is marked as needing the
                // dynamic scope.
                raw->anchor = std::string(fragment);
                out->uses_dynamic_scope = true;
            }
        };
        if (auto s = defer("$dynamicRef", bind); !s) return s;
    }
    if (draft == Draft::Draft2019_09 && schema.contains("$recursiveRef")) {
        auto keyword = std::make_unique<RecursiveRefKeyword>();
        RecursiveRefKeyword* raw = keyword.get();
        node.keywords.push_back(std::move(keyword));
        // Needs no look at the target: the keyword being present is enough to ask for the dynamic
        // scope.
        out_->uses_dynamic_scope = true;
        if (auto s = defer("$recursiveRef", [raw](const Target& t, std::string_view) { raw->target = t.node; }); !s) {
            return s;
        }
    }
    return {};
}

// Handles the keywords that test a value directly and hold no nested schema. Absent keywords add
// nothing, so the node carries only the checks its schema asks for.
Compiler::Status Compiler::compile_validation(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    const std::string& at = info.location;
    if (const json* type = find(schema, "type")) {
        auto keyword = std::make_unique<TypeKeyword>();
        if (type->is_array()) {
            for (const auto& name : *type) {
                auto bit = type_bit(name, at);
                if (!bit) return std::unexpected(bit.error());
                // The bits of all names are joined, so ["string", "null"] accepts either type, and
                // naming a type twice changes nothing.
                keyword->mask |= *bit;
            }
        } else {
            auto bit = type_bit(*type, at);
            if (!bit) return std::unexpected(bit.error());
            keyword->mask = *bit;
        }
        node.keywords.push_back(std::move(keyword));
    }
    if (const json* values = find(schema, "enum")) {
        if (!values->is_array()) return std::unexpected(keyword_error(at, "enum", "must be an array"));
        auto keyword = std::make_unique<EnumKeyword>();
        // The allowed values are copied, so the check does not depend on the schema document. An
        // empty array is accepted.
        keyword->values.assign(values->begin(), values->end());
        node.keywords.push_back(std::move(keyword));
    }
    if (draft >= Draft::Draft6) {
        // The test is for presence, not for the value, so "const": null does add a check.
        if (const json* value = find(schema, "const")) {
            auto keyword = std::make_unique<ConstKeyword>();
            keyword->value = *value;
            node.keywords.push_back(std::move(keyword));
        }
    }
    using Bound = NumberBoundKeyword::Kind;
    // Builds one numeric bound. The kind is passed by value, so the draft 4 switch to an exclusive
    // bound stays within this call.
    auto bound = [&](std::string_view name, Bound kind) -> Status {
        const json* value = find(schema, name);
        if (value == nullptr) return {};
        // In draft 4 the flag has no check of its own: it is only verified here, and its effect
        // comes with the "minimum" or "maximum" call.
        if (draft == Draft::Draft4 && (name == "exclusiveMinimum" || name == "exclusiveMaximum")) {
            if (!value->is_boolean()) return std::unexpected(keyword_error(at, name, "must be a boolean"));
            return {};
        }
        if (!value->is_number()) return std::unexpected(keyword_error(at, name, "must be a number"));
        if (draft == Draft::Draft4) {
            // Draft 4 spells exclusive bounds as a boolean beside "minimum"/"maximum".
            const json* flag = find(schema, kind == Bound::Minimum ? "exclusiveMinimum" : "exclusiveMaximum");
            // {"minimum": 5, "exclusiveMinimum": true} gives a single exclusive check with limit
            // 5. A flag that is not a boolean is skipped here because its own call, later in the
            // loop below, reports it.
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
    // From draft 6 on the four are independent, so "minimum" and "exclusiveMinimum" may both add a
    // check.
    for (auto [name, kind] : {std::pair{"minimum", Bound::Minimum}, std::pair{"maximum", Bound::Maximum},
                              std::pair{"exclusiveMinimum", Bound::ExclusiveMinimum},
                              std::pair{"exclusiveMaximum", Bound::ExclusiveMaximum}}) {
        if (auto s = bound(name, kind); !s) return s;
    }
    if (const json* value = find(schema, "multipleOf")) {
        // The type is tested first, as get<double>() throws on a value that is not a number or
        // boolean. Zero is refused along with negatives, since nothing can be a multiple of it in
        // a useful sense.
        bool positive = value->is_number() && value->get<double>() > 0;
        if (!positive) return std::unexpected(keyword_error(at, "multipleOf", "must be a number greater than 0"));
        auto keyword = std::make_unique<MultipleOfKeyword>();
        keyword->divisor = *value;
        node.keywords.push_back(std::move(keyword));
    }
    // Length-like pairs share one check each.
    auto limits = [&](std::string_view min_name, std::string_view max_name, auto keyword) -> Status {
        // The caller passes in a fresh keyword, which is dropped unless one of the two members
        // exists. A side that is absent keeps the default of the keyword type, and the two limits
        // are not compared with each other.
        const json* min = find(schema, min_name);
        const json* max = find(schema, max_name);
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
    if (const json* pattern = find(schema, "pattern")) {
        if (!pattern->is_string()) return std::unexpected(keyword_error(at, "pattern", "must be a string"));
        // Compiled now, so that a bad expression fails the schema and not a later validation.
        auto regex = EcmaRegex::try_compile(pattern->get_ref<const std::string&>());
        if (!regex) return std::unexpected(keyword_error(at, "pattern", regex.error()));
        // The check receives the source text along with the compiled expression.
        node.keywords.push_back(std::make_unique<PatternKeyword>(pattern->get<std::string>(), std::move(*regex)));
    }
    if (const json* unique = find(schema, "uniqueItems")) {
        if (!unique->is_boolean()) return std::unexpected(keyword_error(at, "uniqueItems", "must be a boolean"));
        // "uniqueItems": false asks for nothing, so it is verified but adds no check.
        if (unique->get<bool>()) node.keywords.push_back(std::make_unique<UniqueItemsKeyword>());
    }
    if (const json* required = find(schema, "required")) {
        auto names = string_list(*required, at, "required");
        if (!names) return std::unexpected(names.error());
        auto keyword = std::make_unique<RequiredKeyword>();
        keyword->names = std::move(*names);
        node.keywords.push_back(std::move(keyword));
    }
    // Older drafts write this as an array inside "dependencies", which compile_applicators()
    // reads. Both use the same keyword type, so from 2019-09 on a node may carry two of them: one
    // with names from here, one with schemas from there.
    if (draft >= Draft::Draft2019_09) {
        if (const json* dependent = find(schema, "dependentRequired")) {
            if (!dependent->is_object()) {
                return std::unexpected(keyword_error(at, "dependentRequired", "must be an object"));
            }
            auto keyword = std::make_unique<DependenciesKeyword>();
            for (auto it = dependent->begin(); it != dependent->end(); ++it) {
                auto names = string_list(*it, at, "dependentRequired");
                if (!names) return std::unexpected(names.error());
                keyword->required.emplace_back(it.key(), std::move(*names));
            }
            node.keywords.push_back(std::move(keyword));
        }
    }
    return {};
}

// Compiles the keywords that apply nested schemas to the same value, to property values or to
// property names. The order of the blocks is the order in which the checks land on the node.
Compiler::Status Compiler::compile_applicators(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    const std::string& at = info.location;
    // Passes the keyword name on to subschema() with the value, and keeps "absent" (null) apart
    // from "failed" (error).
    auto one = [&](std::string_view name) -> std::expected<const Node*, std::string> {
        const json* value = find(schema, name);
        if (value == nullptr) return nullptr;
        return subschema(*value, info, name);
    };
    // Results go to the caller's list in array order. If an item fails, the items before it are
    // already in the list, so callers must drop it on error.
    auto many = [&](std::string_view name, std::vector<const Node*>& out) -> Status {
        const json* value = find(schema, name);
        if (value == nullptr) return {};
        if (!value->is_array() || value->empty()) {
            return std::unexpected(keyword_error(at, name, "must be a non-empty array of schemas"));
        }
        for (const auto& item : *value) {
            auto n = subschema(item, info, name);
            if (!n) return std::unexpected(n.error());
            out.push_back(*n);
        }
        return {};
    };

    const json* properties = find(schema, "properties");
    const json* patterns = find(schema, "patternProperties");
    const json* additional = find(schema, "additionalProperties");
    // One of the three is enough to create the keyword: "additionalProperties" alone leaves the
    // other two empty, and then it applies to every property.
    if (properties != nullptr || patterns != nullptr || additional != nullptr) {
        auto keyword = std::make_unique<PropertiesKeyword>();
        if (properties != nullptr) {
            if (!properties->is_object()) return std::unexpected(keyword_error(at, "properties", "must be an object"));
            for (auto it = properties->begin(); it != properties->end(); ++it) {
                auto n = subschema(*it, info, "properties");
                if (!n) return std::unexpected(n.error());
                keyword->properties.emplace(it.key(), *n);
            }
        }
        if (patterns != nullptr) {
            if (!patterns->is_object()) {
                return std::unexpected(keyword_error(at, "patternProperties", "must be an object"));
            }
            for (auto it = patterns->begin(); it != patterns->end(); ++it) {
                auto regex = EcmaRegex::try_compile(it.key());
                if (!regex) return std::unexpected(keyword_error(at, "patternProperties", regex.error()));
                auto n = subschema(*it, info, "patternProperties");
                if (!n) return std::unexpected(n.error());
                // Patterns are kept in a list, not keyed by name, because several of them may
                // match the same property.
                keyword->patterns.emplace_back(std::move(*regex), *n);
            }
        }
        auto n = one("additionalProperties");
        if (!n) return std::unexpected(n.error());
        keyword->additional = *n;
        node.keywords.push_back(std::move(keyword));
    }
    if (draft >= Draft::Draft6) {
        // Compiled like any other schema; by the standard it is applied to each property name as a
        // string.
        auto names = one("propertyNames");
        if (!names) return std::unexpected(names.error());
        if (*names != nullptr) {
            auto keyword = std::make_unique<PropertyNamesKeyword>();
            keyword->names = *names;
            node.keywords.push_back(std::move(keyword));
        }
    }
    auto dependencies = std::make_unique<DependenciesKeyword>();
    const char* dependencies_name = draft >= Draft::Draft2019_09 ? "dependentSchemas" : "dependencies";
    if (const json* value = find(schema, dependencies_name)) {
        if (!value->is_object()) return std::unexpected(keyword_error(at, dependencies_name, "must be an object"));
        for (auto it = value->begin(); it != value->end(); ++it) {
            // The draft test keeps the array form out of "dependentSchemas", where an array is no
            // valid schema and goes to subschema() instead.
            if (it->is_array() && draft <= Draft::Draft7) {
                auto names = string_list(*it, at, dependencies_name);
                if (!names) return std::unexpected(names.error());
                dependencies->required.emplace_back(it.key(), std::move(*names));
                continue;
            }
            auto n = subschema(*it, info, dependencies_name);
            if (!n) return std::unexpected(n.error());
            dependencies->schemas.emplace_back(it.key(), *n);
        }
        // Appended only when the member exists; otherwise the object made above is simply
        // released.
        node.keywords.push_back(std::move(dependencies));
    }
    for (std::string_view name : {"allOf", "anyOf", "oneOf"}) {
        std::vector<const Node*> schemas;
        // The list is new for each name, so nothing carries over from one combinator to the next.
        if (auto s = many(name, schemas); !s) return s;
        if (schemas.empty()) continue;
        if (name == "allOf") {
            auto keyword = std::make_unique<AllOfKeyword>();
            keyword->schemas = std::move(schemas);
            node.keywords.push_back(std::move(keyword));
        } else if (name == "anyOf") {
            auto keyword = std::make_unique<AnyOfKeyword>();
            keyword->schemas = std::move(schemas);
            node.keywords.push_back(std::move(keyword));
        } else {
            auto keyword = std::make_unique<OneOfKeyword>();
            keyword->schemas = std::move(schemas);
            node.keywords.push_back(std::move(keyword));
        }
    }
    auto negated = one("not");
    if (!negated) return std::unexpected(negated.error());
    // The node pointer is tested and not its content, so "not": false adds a check as well.
    if (*negated != nullptr) {
        auto keyword = std::make_unique<NotKeyword>();
        keyword->schema = *negated;
        node.keywords.push_back(std::move(keyword));
    }
    if (draft >= Draft::Draft7) {
        auto condition = one("if");
        if (!condition) return std::unexpected(condition.error());
        if (*condition != nullptr) {
            // Either branch may be absent, in which case its pointer is null in the keyword.
            auto then_schema = one("then");
            if (!then_schema) return std::unexpected(then_schema.error());
            auto else_schema = one("else");
            if (!else_schema) return std::unexpected(else_schema.error());
            // Kept even without "then"/"else": a passing "if" still annotates.
            auto keyword = std::make_unique<IfKeyword>();
            keyword->condition = *condition;
            keyword->then_schema = *then_schema;
            keyword->else_schema = *else_schema;
            node.keywords.push_back(std::move(keyword));
        }
    }
    return {};
}

// Fills one ItemsKeyword from whichever spelling the draft uses, then handles "contains" as a
// separate check. The names used in messages follow the draft, so an error points at the member
// the schema really has.
Compiler::Status Compiler::compile_items(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    const std::string& at = info.location;
    auto keyword = std::make_unique<ItemsKeyword>();
    const json* items = find(schema, "items");
    // Before 2020-12 "items" has two meanings: an array lists schemas by position, and anything
    // else is one schema for all items. Only the array form becomes the prefix.
    const json* prefix = draft == Draft::Draft2020_12              ? find(schema, "prefixItems")
                         : (items != nullptr && items->is_array()) ? items
                                                                   : nullptr;
    const char* prefix_name = draft == Draft::Draft2020_12 ? "prefixItems" : "items";
    if (prefix != nullptr) {
        if (!prefix->is_array()) return std::unexpected(keyword_error(at, prefix_name, "must be an array of schemas"));
        for (const auto& item : *prefix) {
            auto n = subschema(item, info, prefix_name);
            if (!n) return std::unexpected(n.error());
            keyword->prefix.push_back(*n);
        }
    }
    const json* rest = nullptr;
    const char* rest_name = "items";
    // In 2020-12 this holds whenever "items" is present, since the prefix is another member.
    // Earlier it holds for the single-schema form only.
    if (items != nullptr && items != prefix) {
        rest = items;
    } else if (items != nullptr && draft <= Draft::Draft2019_09) {
        // May be null as well: {"items": [A]} alone leaves the items after the first without a
        // schema.
        rest = find(schema, "additionalItems");
        rest_name = "additionalItems";
    }
    if (rest != nullptr) {
        auto n = subschema(*rest, info, rest_name);
        if (!n) return std::unexpected(n.error());
        keyword->rest = *n;
    }
    if (prefix != nullptr || rest != nullptr) node.keywords.push_back(std::move(keyword));

    if (draft >= Draft::Draft6) {
        if (const json* contains = find(schema, "contains")) {
            auto n = subschema(*contains, info, "contains");
            if (!n) return std::unexpected(n.error());
            auto check = std::make_unique<ContainsKeyword>();
            check->contains = *n;
            // Lets "unevaluatedItems" count matched items as evaluated, which is the 2020-12 rule.
            check->annotates = draft == Draft::Draft2020_12;
            // Before 2019-09 these names are unknown keywords, so even a malformed value is
            // ignored.
            if (draft >= Draft::Draft2019_09) {
                if (const json* min = find(schema, "minContains")) {
                    auto value = non_negative(*min, at, "minContains");
                    if (!value) return std::unexpected(value.error());
                    check->min = *value;
                }
                if (const json* max = find(schema, "maxContains")) {
                    auto value = non_negative(*max, at, "maxContains");
                    if (!value) return std::unexpected(value.error());
                    check->max = *value;
                }
            }
            node.keywords.push_back(std::move(check));
        }
    }
    return {};
}

// Both keywords apply to what the schema's other keywords have left unevaluated, so the node is
// flagged besides receiving the check.
Compiler::Status Compiler::compile_unevaluated(const json& schema, const Info& info, Node& node) {
    if (const json* value = find(schema, "unevaluatedProperties")) {
        auto n = subschema(*value, info, "unevaluatedProperties");
        if (!n) return std::unexpected(n.error());
        auto keyword = std::make_unique<UnevaluatedPropertiesKeyword>();
        keyword->schema = *n;
        node.keywords.push_back(std::move(keyword));
        node.has_unevaluated = true;
    }
    if (const json* value = find(schema, "unevaluatedItems")) {
        auto n = subschema(*value, info, "unevaluatedItems");
        if (!n) return std::unexpected(n.error());
        auto keyword = std::make_unique<UnevaluatedItemsKeyword>();
        keyword->schema = *n;
        node.keywords.push_back(std::move(keyword));
        // Set only after the schema compiled, so a failed one leaves the flag as it was.
        node.has_unevaluated = true;
    }
    return {};
}

}  // namespace orvik::schema::detail
