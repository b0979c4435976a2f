// The keyword checks a compiled node is made of; the compiler fills their fields.
#pragma once

#include "schema/ecma_regex.hpp"
#include "schema/node.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik::schema::detail {

// Declares the checks that compiled schema nodes run, each as a Keyword with a const evaluate that
// returns whether the instance passes. State that changes during validation travels in the Context
// and in Annotations, the record of covered items and properties, whose pointer may be null. Child
// schemas are raw Node pointers that these structs do not own, so the nodes must outlive them. The
// type bits are distinct powers of two, so that a set of types fits in one unsigned value.
enum TypeBit : unsigned {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kNumber = 16,
    kString = 32,
    kInteger = 64,
};

struct TypeKeyword final : Keyword {
    // Holds TypeBit values combined with "or": null and string together are 1 | 32 = 33.
    unsigned mask = 0;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct EnumKeyword final : Keyword {
    std::vector<json> values;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct ConstKeyword final : Keyword {
    json value;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct NumberBoundKeyword final : Keyword {
    enum class Kind { Minimum, ExclusiveMinimum, Maximum, ExclusiveMaximum };
    Kind kind = Kind::Minimum;
    // Kept as JSON, not as a double, so a large integer limit keeps its exact value.
    json limit;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct MultipleOfKeyword final : Keyword {
    json divisor;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct StringLengthKeyword final : Keyword {
    std::optional<std::uint64_t> min, max;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct PatternKeyword final : Keyword {
    std::string source;
    EcmaRegex regex;
    // EcmaRegex has no public default constructor, so a pattern must be compiled before this
    // object can exist. The other keywords can be created empty and filled in later.
    PatternKeyword(std::string s, EcmaRegex r) : source(std::move(s)), regex(std::move(r)) {}
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct ArrayLengthKeyword final : Keyword {
    // An empty optional means no limit on that side, which keeps "no maximum" apart from a maximum
    // of 0; with max = 0 only an empty array passes.
    std::optional<std::uint64_t> min, max;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// Carries no flag, because evaluate checks every array it is given. A schema with "uniqueItems":
// false must therefore not get this keyword.
struct UniqueItemsKeyword final : Keyword {
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct ObjectSizeKeyword final : Keyword {
    std::optional<std::uint64_t> min, max;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct RequiredKeyword final : Keyword {
    std::vector<std::string> names;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// "dependentRequired", "dependentSchemas" and the older "dependencies".
struct DependenciesKeyword final : Keyword {
    // In the older "dependencies" one entry may hold a list of names and the next a schema, hence
    // a separate list for each form.
    std::vector<std::pair<std::string, std::vector<std::string>>> required;
    std::vector<std::pair<std::string, const Node*>> schemas;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// "properties", "patternProperties" and "additionalProperties" together, since
// the last depends on what the other two matched.
struct PropertiesKeyword final : Keyword {
    std::unordered_map<std::string, const Node*> properties;
    // A list, not a map, since a property name cannot be looked up among regular expressions and
    // several of them may match the same name.
    std::vector<std::pair<EcmaRegex, const Node*>> patterns;
    const Node* additional = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct PropertyNamesKeyword final : Keyword {
    const Node* names = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// Positional items ("prefixItems", or "items" as an array) and the schema for the rest.
struct ItemsKeyword final : Keyword {
    // prefix[i] applies to item i, and rest to the items from prefix.size() on. With two prefix
    // schemas and four items, rest checks items 2 and 3; when rest is null they go unchecked.
    std::vector<const Node*> prefix;
    const Node* rest = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct ContainsKeyword final : Keyword {
    const Node* contains = nullptr;
    // The default of 1 makes an empty array fail. With 0 the lower bound always holds, and only
    // max can reject an array.
    std::uint64_t min = 1;
    std::optional<std::uint64_t> max;
    bool annotates = false;  // 2020-12 counts matched items as evaluated
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct AllOfKeyword final : Keyword {
    std::vector<const Node*> schemas;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct AnyOfKeyword final : Keyword {
    std::vector<const Node*> schemas;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct OneOfKeyword final : Keyword {
    // The order matters to users, since the failure message names the matching schemas by their
    // position in this list.
    std::vector<const Node*> schemas;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct NotKeyword final : Keyword {
    const Node* schema = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct IfKeyword final : Keyword {
    // The condition must be set, because evaluate dereferences it without a check. Either of the
    // other two may stay null, and a missing branch passes.
    const Node* condition = nullptr;
    const Node* then_schema = nullptr;
    const Node* else_schema = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct RefKeyword final : Keyword {
    // References are resolved after the tree around them is built, so this can be null for a while
    // during compilation. It must be bound before validation, because evaluate dereferences it
    // unchecked.
    const Node* target = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// "$dynamicRef": the static target unless the dynamic scope holds an outer
// resource declaring the same "$dynamicAnchor".
struct DynamicRefKeyword final : Keyword {
    // Used when the anchor is empty or when no resource in the dynamic scope declares it.
    const Node* target = nullptr;
    std::string anchor;  // empty: behaves as "$ref"
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// "$recursiveRef": the outermost resource with "$recursiveAnchor": true when the target has one too.
struct RecursiveRefKeyword final : Keyword {
    const Node* target = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

struct UnevaluatedPropertiesKeyword final : Keyword {
    const Node* schema = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// Depends on what the node's other keywords have recorded in Annotations, so it must run after
// them and with a non-null record; given null, it passes without looking at the items.
struct UnevaluatedItemsKeyword final : Keyword {
    const Node* schema = nullptr;
    bool evaluate(const json& instance, Context& ctx, Annotations* annotations) const override;
};

// The instance's type as a schema names it ("integer" for whole numbers).
std::string_view type_name(const json& instance);
bool is_integer_value(const json& instance);

}  // namespace orvik::schema::detail
