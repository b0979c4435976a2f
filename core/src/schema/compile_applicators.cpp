// Builds the applicator keywords of one schema object: references, combinators, properties, items, unevaluated.
#include "schema/compiler.hpp"
#include "schema/keywords.hpp"

#include <fmt/format.h>

namespace orvik::schema::detail {

// Turns the keywords that hold or point to other schemas into keyword objects appended to a node.
// Nested schemas are compiled on the spot through subschema(), and the node it returns is stored
// in the keyword. References cannot be bound that way, so they are queued in pending_ with a
// callback that fills in the target once it is known. The draft of the enclosing resource decides
// which keywords are read and how. The first malformed value ends a method with an error that
// names the keyword and the schema's location.
Compiler::Status Compiler::compile_references(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    // Queues one reference. The text is copied into the entry, and the callback receives the
    // resolved target later; until then the keyword's target is not set.
    auto defer = [&](std::string_view keyword, auto bind) -> Status {
        const json* value = find_keyword(schema, keyword);
        if (value == nullptr) return {};
        if (!value->is_string()) return std::unexpected(keyword_error(info.location, keyword, "must be a string"));
        pending_.push_back(Pending{info.resource, value->get<std::string>(), info.location, std::move(bind)});
        return {};
    };
    if (schema.contains("$ref")) {
        auto keyword = std::make_unique<RefKeyword>();
        // The raw pointer stays good after the move below: the vector owns the pointer, not the
        // object, so the keyword keeps its address even when the vector grows.
        RefKeyword* raw = keyword.get();
        node.keywords.push_back(std::move(keyword));
        if (auto s = defer("$ref", [raw](const Target& t, std::string_view) { raw->target = t.node; }); !s) return s;
    }
    if (draft == Draft::Draft2020_12 && schema.contains("$dynamicRef")) {
        auto keyword = std::make_unique<DynamicRefKeyword>();
        DynamicRefKeyword* raw = keyword.get();
        node.keywords.push_back(std::move(keyword));
        // The callback captures the Compiled object itself and not this compiler, so it needs only
        // that object to be alive when it runs.
        Compiled* out = out_.get();
        auto bind = [raw, out](const Target& t, std::string_view fragment) {
            // The target is set in both cases. A pointer fragment such as "/$defs/a" or an empty
            // one stops here and leaves the anchor untouched.
            raw->target = t.node;
            // Only a plain-name fragment that lands on a "$dynamicAnchor" turns dynamic.
            if (!fragment.empty() && fragment.front() != '/' &&
                t.resource->dynamic_anchors.contains(std::string(fragment))) {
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
        // Set at once, whereas "$dynamicRef" has to wait for its target to know whether it is
        // dynamic.
        out_->uses_dynamic_scope = true;
        if (auto s = defer("$recursiveRef", [raw](const Target& t, std::string_view) { raw->target = t.node; }); !s) {
            return s;
        }
    }
    return {};
}

// Each group of keywords is read, compiled and appended in turn. On an error the node keeps what
// was appended before it.
Compiler::Status Compiler::compile_applicators(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    const std::string& at = info.location;
    // Has three outcomes: an error, a null pointer when the keyword is absent, or the compiled
    // node. Callers check for the error first and then, where absence matters, for null.
    auto one = [&](std::string_view name) -> std::expected<const Node*, std::string> {
        const json* value = find_keyword(schema, name);
        if (value == nullptr) return nullptr;
        return subschema(*value, info, name);
    };
    // An absent keyword succeeds and leaves the list empty, while an empty array is an error. An
    // empty list after success therefore means "absent", which the allOf/anyOf/oneOf loop relies
    // on.
    auto many = [&](std::string_view name, std::vector<const Node*>& out) -> Status {
        const json* value = find_keyword(schema, name);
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

    const json* properties = find_keyword(schema, "properties");
    const json* patterns = find_keyword(schema, "patternProperties");
    const json* additional = find_keyword(schema, "additionalProperties");
    // The three share one check because "additionalProperties" covers just the properties that the
    // other two do not match.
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
                // The member name is itself the regular expression, so a bad one is reported
                // against "patternProperties" with the regex compiler's own message.
                auto regex = EcmaRegex::try_compile(it.key());
                if (!regex) return std::unexpected(keyword_error(at, "patternProperties", regex.error()));
                auto n = subschema(*it, info, "patternProperties");
                if (!n) return std::unexpected(n.error());
                keyword->patterns.emplace_back(std::move(*regex), *n);
            }
        }
        // Null when the keyword is absent, and stored as such.
        auto n = one("additionalProperties");
        if (!n) return std::unexpected(n.error());
        keyword->additional = *n;
        node.keywords.push_back(std::move(keyword));
    }
    // Draft tests like this one need the enumerators of Draft to be declared from oldest to
    // newest.
    if (draft >= Draft::Draft6) {
        auto names = one("propertyNames");
        if (!names) return std::unexpected(names.error());
        if (*names != nullptr) {
            auto keyword = std::make_unique<PropertyNamesKeyword>();
            keyword->names = *names;
            node.keywords.push_back(std::move(keyword));
        }
    }
    auto dependencies = std::make_unique<DependenciesKeyword>();
    // Draft 2019-09 split "dependencies" in two; the half that lists property names is
    // "dependentRequired", which is not read here.
    const char* dependencies_name = draft >= Draft::Draft2019_09 ? "dependentSchemas" : "dependencies";
    if (const json* value = find_keyword(schema, dependencies_name)) {
        if (!value->is_object()) return std::unexpected(keyword_error(at, dependencies_name, "must be an object"));
        for (auto it = value->begin(); it != value->end(); ++it) {
            // Up to draft 7 one object may mix both forms: {"a": ["b"], "c": {}} puts "a" in the
            // required list and "c" among the schemas. From 2019-09 on, an array is handed to
            // subschema() like any other value.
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
        node.keywords.push_back(std::move(dependencies));
    }
    for (std::string_view name : {"allOf", "anyOf", "oneOf"}) {
        std::vector<const Node*> schemas;
        if (auto s = many(name, schemas); !s) return s;
        // The keyword is absent, so no check is added.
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
    if (*negated != nullptr) {
        auto keyword = std::make_unique<NotKeyword>();
        keyword->schema = *negated;
        node.keywords.push_back(std::move(keyword));
    }
    if (draft >= Draft::Draft7) {
        auto condition = one("if");
        if (!condition) return std::unexpected(condition.error());
        // "then" and "else" mean nothing without "if", so in that case they are neither compiled
        // nor checked here.
        if (*condition != nullptr) {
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

// Brings both spellings of array schemas to one shape: a prefix matched by position and a schema
// for the rest. {"items": [A, B], "additionalItems": C} in draft 7 gives prefix A, B and rest C;
// {"prefixItems": [A], "items": B} in 2020-12 gives prefix A and rest B.
Compiler::Status Compiler::compile_items(const json& schema, const Info& info, Node& node) {
    Draft draft = info.resource->draft;
    const std::string& at = info.location;
    auto keyword = std::make_unique<ItemsKeyword>();
    const json* items = find_keyword(schema, "items");
    const json* prefix = draft == Draft::Draft2020_12              ? find_keyword(schema, "prefixItems")
                         : (items != nullptr && items->is_array()) ? items
                                                                   : nullptr;
    const char* prefix_name = draft == Draft::Draft2020_12 ? "prefixItems" : "items";
    if (prefix != nullptr) {
        // Can fail for "prefixItems" alone, as "items" was chosen as the prefix only after it
        // proved to be an array.
        if (!prefix->is_array()) return std::unexpected(keyword_error(at, prefix_name, "must be an array of schemas"));
        for (const auto& item : *prefix) {
            auto n = subschema(item, info, prefix_name);
            if (!n) return std::unexpected(n.error());
            keyword->prefix.push_back(*n);
        }
    }
    const json* rest = nullptr;
    const char* rest_name = "items";
    // This compares pointers: they are equal just when the array form of "items" already serves as
    // the prefix.
    if (items != nullptr && items != prefix) {
        rest = items;
    } else if (items != nullptr && draft <= Draft::Draft2019_09) {
        // Reached only with the array form of "items", so beside a single schema "additionalItems"
        // is ignored.
        rest = find_keyword(schema, "additionalItems");
        rest_name = "additionalItems";
    }
    if (rest != nullptr) {
        auto n = subschema(*rest, info, rest_name);
        if (!n) return std::unexpected(n.error());
        keyword->rest = *n;
    }
    // An empty prefix array still adds the keyword; what counts is that one was given.
    if (prefix != nullptr || rest != nullptr) node.keywords.push_back(std::move(keyword));

    if (draft >= Draft::Draft6) {
        if (const json* contains = find_keyword(schema, "contains")) {
            auto n = subschema(*contains, info, "contains");
            if (!n) return std::unexpected(n.error());
            auto check = std::make_unique<ContainsKeyword>();
            check->contains = *n;
            // In 2020-12 the items matched by "contains" count as evaluated for
            // "unevaluatedItems"; in earlier drafts they do not.
            check->annotates = draft == Draft::Draft2020_12;
            // Both limits are read only beside "contains"; one that is absent leaves the keyword's
            // default in place.
            if (draft >= Draft::Draft2019_09) {
                if (const json* min = find_keyword(schema, "minContains")) {
                    auto value = non_negative(*min, at, "minContains");
                    if (!value) return std::unexpected(value.error());
                    check->min = *value;
                }
                if (const json* max = find_keyword(schema, "maxContains")) {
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

// No draft is tested here, so it is up to the caller when these two keywords apply. Each of them
// also marks the node through has_unevaluated, and that mark must accompany the keyword.
Compiler::Status Compiler::compile_unevaluated(const json& schema, const Info& info, Node& node) {
    if (const json* value = find_keyword(schema, "unevaluatedProperties")) {
        auto n = subschema(*value, info, "unevaluatedProperties");
        if (!n) return std::unexpected(n.error());
        auto keyword = std::make_unique<UnevaluatedPropertiesKeyword>();
        keyword->schema = *n;
        node.keywords.push_back(std::move(keyword));
        node.has_unevaluated = true;
    }
    if (const json* value = find_keyword(schema, "unevaluatedItems")) {
        auto n = subschema(*value, info, "unevaluatedItems");
        if (!n) return std::unexpected(n.error());
        auto keyword = std::make_unique<UnevaluatedItemsKeyword>();
        keyword->schema = *n;
        node.keywords.push_back(std::move(keyword));
        node.has_unevaluated = true;
    }
    return {};
}

}  // namespace orvik::schema::detail
