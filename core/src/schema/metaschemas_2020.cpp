// The 2020-12 metaschema and its seven vocabulary metaschemas.
#include "schema/metaschemas.hpp"

#include <utility>

namespace orvik::schema {
namespace {

// Holds the draft 2020-12 metaschema texts as raw string literals and hands one out by its exact
// URI. The root document applies the seven vocabulary documents through "allOf", whose relative
// references such as "meta/core" resolve against the root's "$id". Each text declares the dynamic
// anchor "meta", so when checking starts at the root, a "$dynamicRef" to "#meta" inside a
// vocabulary document leads back to the root and nested schemas are checked against all seven
// again. Renaming that anchor or a "$defs" entry in one text can therefore break references held
// in another.
constexpr std::string_view kSchema = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/schema",
    "$vocabulary": {
        "https://json-schema.org/draft/2020-12/vocab/core": true,
        "https://json-schema.org/draft/2020-12/vocab/applicator": true,
        "https://json-schema.org/draft/2020-12/vocab/unevaluated": true,
        "https://json-schema.org/draft/2020-12/vocab/validation": true,
        "https://json-schema.org/draft/2020-12/vocab/meta-data": true,
        "https://json-schema.org/draft/2020-12/vocab/format-annotation": true,
        "https://json-schema.org/draft/2020-12/vocab/content": true
    },
    "$dynamicAnchor": "meta",
    "title": "Core and Validation specifications meta-schema",
    "allOf": [
        {"$ref": "meta/core"},
        {"$ref": "meta/applicator"},
        {"$ref": "meta/unevaluated"},
        {"$ref": "meta/validation"},
        {"$ref": "meta/meta-data"},
        {"$ref": "meta/format-annotation"},
        {"$ref": "meta/content"}
    ],
    "type": ["object", "boolean"],
    "$comment": "This meta-schema also defines keywords that have appeared in previous drafts in order to prevent incompatible extensions as they remain in common use.",
    "properties": {
        "definitions": {
            "$comment": "\"definitions\" has been replaced by \"$defs\".",
            "type": "object",
            "additionalProperties": {"$dynamicRef": "#meta"},
            "deprecated": true,
            "default": {}
        },
        "dependencies": {
            "$comment": "\"dependencies\" has been split and replaced by \"dependentSchemas\" and \"dependentRequired\" in order to serve their differing semantics.",
            "type": "object",
            "additionalProperties": {
                "anyOf": [{"$dynamicRef": "#meta"}, {"$ref": "meta/validation#/$defs/stringArray"}]
            },
            "deprecated": true,
            "default": {}
        },
        "$recursiveAnchor": {
            "$comment": "\"$recursiveAnchor\" has been replaced by \"$dynamicAnchor\".",
            "$ref": "meta/core#/$defs/anchorString",
            "deprecated": true
        },
        "$recursiveRef": {
            "$comment": "\"$recursiveRef\" has been replaced by \"$dynamicRef\".",
            "$ref": "meta/core#/$defs/uriReferenceString",
            "deprecated": true
        }
    }
})json";

// The "$id" pattern permits at most one "#", and only at the end: "urn:x#" matches, while
// "urn:x#part" does not. An anchor must begin with a letter or underscore, so it cannot look like
// a pointer fragment, which begins with "/". The root document points at anchorString and
// uriReferenceString here for its two "$recursive" keywords, so those names must stay in step with
// it.
constexpr std::string_view kCore = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/meta/core",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true},
    "$dynamicAnchor": "meta",
    "title": "Core vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "$id": {
            "$ref": "#/$defs/uriReferenceString",
            "$comment": "Non-empty fragments not allowed.",
            "pattern": "^[^#]*#?$"
        },
        "$schema": {"$ref": "#/$defs/uriString"},
        "$ref": {"$ref": "#/$defs/uriReferenceString"},
        "$anchor": {"$ref": "#/$defs/anchorString"},
        "$dynamicRef": {"$ref": "#/$defs/uriReferenceString"},
        "$dynamicAnchor": {"$ref": "#/$defs/anchorString"},
        "$vocabulary": {
            "type": "object",
            "propertyNames": {"$ref": "#/$defs/uriString"},
            "additionalProperties": {"type": "boolean"}
        },
        "$comment": {"type": "string"},
        "$defs": {"type": "object", "additionalProperties": {"$dynamicRef": "#meta"}}
    },
    "$defs": {
        "anchorString": {"type": "string", "pattern": "^[A-Za-z_][-A-Za-z0-9._]*$"},
        "uriString": {"type": "string", "format": "uri"},
        "uriReferenceString": {"type": "string", "format": "uri-reference"}
    }
})json";

// An empty list of subschemas is refused by "minItems": 1 in schemaArray. For {"prefixItems":
// [{"anyOf": []}]} checked from the root, the outer array has one entry and passes, the entry goes
// through "#meta" back to the root, and the inner empty "anyOf" then fails. "items" takes one
// schema in this draft, so an array there fails the "type" check; positional schemas belong in
// "prefixItems".
constexpr std::string_view kApplicator = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/meta/applicator",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/applicator": true},
    "$dynamicAnchor": "meta",
    "title": "Applicator vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "prefixItems": {"$ref": "#/$defs/schemaArray"},
        "items": {"$dynamicRef": "#meta"},
        "contains": {"$dynamicRef": "#meta"},
        "additionalProperties": {"$dynamicRef": "#meta"},
        "properties": {"type": "object", "additionalProperties": {"$dynamicRef": "#meta"}, "default": {}},
        "patternProperties": {
            "type": "object",
            "additionalProperties": {"$dynamicRef": "#meta"},
            "propertyNames": {"format": "regex"},
            "default": {}
        },
        "dependentSchemas": {"type": "object", "additionalProperties": {"$dynamicRef": "#meta"}, "default": {}},
        "propertyNames": {"$dynamicRef": "#meta"},
        "if": {"$dynamicRef": "#meta"},
        "then": {"$dynamicRef": "#meta"},
        "else": {"$dynamicRef": "#meta"},
        "allOf": {"$ref": "#/$defs/schemaArray"},
        "anyOf": {"$ref": "#/$defs/schemaArray"},
        "oneOf": {"$ref": "#/$defs/schemaArray"},
        "not": {"$dynamicRef": "#meta"}
    },
    "$defs": {
        "schemaArray": {"type": "array", "minItems": 1, "items": {"$dynamicRef": "#meta"}}
    }
})json";

// Both keywords take a full schema, and the plain value false passes because "type" admits
// booleans. If this document is itself the starting point, "#meta" ends here instead of at the
// root, so a nested {"type": 1} is not caught; the root has to be the entry point for a complete
// check.
constexpr std::string_view kUnevaluated = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/meta/unevaluated",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/unevaluated": true},
    "$dynamicAnchor": "meta",
    "title": "Unevaluated applicator vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "unevaluatedItems": {"$dynamicRef": "#meta"},
        "unevaluatedProperties": {"$dynamicRef": "#meta"}
    }
})json";

// Limits on counts and lengths share nonNegativeInteger, so -1 is refused and 0 accepted, while
// "multipleOf" must be above 0. The "default" next to a "$ref" only documents the value a missing
// keyword has: 0 for the minimum limits, but 1 for "minContains". "type" takes one name or a
// non-empty array without repeats, so 1, [] and ["string", "string"] all fail. stringArray sets no
// minimum, which makes "required": [] valid; the root also refers to it for "dependencies".
constexpr std::string_view kValidation = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/meta/validation",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/validation": true},
    "$dynamicAnchor": "meta",
    "title": "Validation vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "multipleOf": {"type": "number", "exclusiveMinimum": 0},
        "maximum": {"type": "number"},
        "exclusiveMaximum": {"type": "number"},
        "minimum": {"type": "number"},
        "exclusiveMinimum": {"type": "number"},
        "maxLength": {"$ref": "#/$defs/nonNegativeInteger"},
        "minLength": {"$ref": "#/$defs/nonNegativeIntegerDefault0"},
        "pattern": {"type": "string", "format": "regex"},
        "maxItems": {"$ref": "#/$defs/nonNegativeInteger"},
        "minItems": {"$ref": "#/$defs/nonNegativeIntegerDefault0"},
        "uniqueItems": {"type": "boolean", "default": false},
        "maxContains": {"$ref": "#/$defs/nonNegativeInteger"},
        "minContains": {"$ref": "#/$defs/nonNegativeInteger", "default": 1},
        "maxProperties": {"$ref": "#/$defs/nonNegativeInteger"},
        "minProperties": {"$ref": "#/$defs/nonNegativeIntegerDefault0"},
        "required": {"$ref": "#/$defs/stringArray"},
        "dependentRequired": {"type": "object", "additionalProperties": {"$ref": "#/$defs/stringArray"}},
        "const": true,
        "enum": {"type": "array", "items": true},
        "type": {
            "anyOf": [
                {"$ref": "#/$defs/simpleTypes"},
                {"type": "array", "items": {"$ref": "#/$defs/simpleTypes"}, "minItems": 1, "uniqueItems": true}
            ]
        }
    },
    "$defs": {
        "nonNegativeInteger": {"type": "integer", "minimum": 0},
        "nonNegativeIntegerDefault0": {"$ref": "#/$defs/nonNegativeInteger", "default": 0},
        "simpleTypes": {"enum": ["array", "boolean", "integer", "null", "number", "object", "string"]},
        "stringArray": {"type": "array", "items": {"type": "string"}, "uniqueItems": true, "default": []}
    }
})json";

// The schema true under "default" and under the items of "examples" accepts any JSON value, null
// included. Nothing here compares those values with the schema they sit in, so {"type": "string",
// "default": 5} is still a well-formed schema.
constexpr std::string_view kMetaData = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/meta/meta-data",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/meta-data": true},
    "$dynamicAnchor": "meta",
    "title": "Meta-data vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "title": {"type": "string"},
        "description": {"type": "string"},
        "default": true,
        "deprecated": {"type": "boolean", "default": false},
        "readOnly": {"type": "boolean", "default": false},
        "writeOnly": {"type": "boolean", "default": false},
        "examples": {"type": "array", "items": true}
    }
})json";

// Asks only that "format" be a string. An unknown format name passes, as this vocabulary treats
// the keyword as an annotation.
constexpr std::string_view kFormatAnnotation = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/meta/format-annotation",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/format-annotation": true},
    "$dynamicAnchor": "meta",
    "title": "Format vocabulary meta-schema for annotation results",
    "type": ["object", "boolean"],
    "properties": {
        "format": {"type": "string"}
    }
})json";

// Media type and encoding may be any strings, but "contentSchema" must be a schema in its own
// right and so goes back through "#meta".
constexpr std::string_view kContent = R"json({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://json-schema.org/draft/2020-12/meta/content",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/content": true},
    "$dynamicAnchor": "meta",
    "title": "Content vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "contentMediaType": {"type": "string"},
        "contentEncoding": {"type": "string"},
        "contentSchema": {"$dynamicRef": "#meta"}
    }
})json";

}  // namespace

// The comparison is on the whole text with no normalising: a URI that ends in "#" does not match
// its entry without one. The returned view points into a string literal, so it stays valid for the
// life of the program and the caller owns nothing.
std::string_view embedded_metaschema_2020(std::string_view uri) {
    // Each key has to equal the "$id" inside the text it is paired with. If they drift apart, a
    // reference resolved against an "$id" asks for a URI this table does not have. A new
    // vocabulary document needs an entry here as well as a "$ref" in the root's "allOf".
    static constexpr std::pair<std::string_view, std::string_view> kDocuments[] = {
        {"https://json-schema.org/draft/2020-12/schema", kSchema},
        {"https://json-schema.org/draft/2020-12/meta/core", kCore},
        {"https://json-schema.org/draft/2020-12/meta/applicator", kApplicator},
        {"https://json-schema.org/draft/2020-12/meta/unevaluated", kUnevaluated},
        {"https://json-schema.org/draft/2020-12/meta/validation", kValidation},
        {"https://json-schema.org/draft/2020-12/meta/meta-data", kMetaData},
        {"https://json-schema.org/draft/2020-12/meta/format-annotation", kFormatAnnotation},
        {"https://json-schema.org/draft/2020-12/meta/content", kContent},
    };
    // A linear scan is enough for eight entries, and copying a pair copies two views, not the
    // text. The keys are distinct, so the order of entries has no effect on the result.
    for (auto [known, text] : kDocuments) {
        if (uri == known) return text;
    }
    // An empty view means the URI is unknown. It cannot be confused with a hit, since none of the
    // texts is empty.
    return {};
}

}  // namespace orvik::schema
