// The 2019-09 metaschema and its six vocabulary metaschemas.
#include "schema/metaschemas.hpp"

#include <utility>

namespace orvik::schema {
namespace {

// The 2019-09 metaschema is split into a main document and six vocabulary documents, which a
// lookup by URI hands out one at a time. The main text pulls in the others through "allOf":
// "meta/core" resolves against its "$id" to the full URI ending in 2019-09/meta/core, which is
// both that document's "$id" and its key in the table. Those three spellings have to change
// together. "$recursiveAnchor" is true in each document so that "$recursiveRef" leads back to the
// outermost one, and a nested schema is checked against all vocabularies and not just the one that
// mentions it.
constexpr std::string_view kSchema = R"json({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://json-schema.org/draft/2019-09/schema",
    "$vocabulary": {
        "https://json-schema.org/draft/2019-09/vocab/core": true,
        "https://json-schema.org/draft/2019-09/vocab/applicator": true,
        "https://json-schema.org/draft/2019-09/vocab/validation": true,
        "https://json-schema.org/draft/2019-09/vocab/meta-data": true,
        "https://json-schema.org/draft/2019-09/vocab/format": false,
        "https://json-schema.org/draft/2019-09/vocab/content": true
    },
    "$recursiveAnchor": true,
    "title": "Core and Validation specifications meta-schema",
    "allOf": [
        {"$ref": "meta/core"},
        {"$ref": "meta/applicator"},
        {"$ref": "meta/validation"},
        {"$ref": "meta/meta-data"},
        {"$ref": "meta/format"},
        {"$ref": "meta/content"}
    ],
    "type": ["object", "boolean"],
    "properties": {
        "definitions": {
            "$comment": "While no longer an official keyword as it is replaced by $defs, this keyword is retained in the meta-schema to prevent incompatible extensions as it remains in common use.",
            "type": "object",
            "additionalProperties": {"$recursiveRef": "#"},
            "default": {}
        },
        "dependencies": {
            "$comment": "\"dependencies\" is no longer a keyword, but schema authors should avoid redefining it to facilitate a smooth transition to \"dependentSchemas\" and \"dependentRequired\"",
            "type": "object",
            "additionalProperties": {
                "anyOf": [{"$recursiveRef": "#"}, {"$ref": "meta/validation#/$defs/stringArray"}]
            }
        }
    }
})json";

// The "$id" pattern allows an empty fragment but no other: "a#" passes and "a#b" fails. An
// "$anchor" must start with a letter, so "node-1" passes and "1node" fails. In the raw string
// these patterns reach the JSON parser exactly as written, without C++ escape handling.
constexpr std::string_view kCore = R"json({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://json-schema.org/draft/2019-09/meta/core",
    "$vocabulary": {"https://json-schema.org/draft/2019-09/vocab/core": true},
    "$recursiveAnchor": true,
    "title": "Core vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "$id": {
            "type": "string",
            "format": "uri-reference",
            "$comment": "Non-empty fragments not allowed.",
            "pattern": "^[^#]*#?$"
        },
        "$schema": {"type": "string", "format": "uri"},
        "$anchor": {"type": "string", "pattern": "^[A-Za-z][-A-Za-z0-9.:_]*$"},
        "$ref": {"type": "string", "format": "uri-reference"},
        "$recursiveRef": {"type": "string", "format": "uri-reference"},
        "$recursiveAnchor": {"type": "boolean", "default": false},
        "$vocabulary": {
            "type": "object",
            "propertyNames": {"type": "string", "format": "uri"},
            "additionalProperties": {"type": "boolean"}
        },
        "$comment": {"type": "string"},
        "$defs": {"type": "object", "additionalProperties": {"$recursiveRef": "#"}, "default": {}}
    }
})json";

// Two kinds of reference are used on purpose. "#/$defs/schemaArray" stays inside this document,
// while "$recursiveRef" goes out to the outermost one; with a plain "$ref": "#" in its place, a
// schema under "not" would be checked against the applicator rules alone. "items" takes a schema
// or an array of schemas, and [] fits neither: the array form needs one entry, and a schema must
// be an object or a boolean.
constexpr std::string_view kApplicator = R"json({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://json-schema.org/draft/2019-09/meta/applicator",
    "$vocabulary": {"https://json-schema.org/draft/2019-09/vocab/applicator": true},
    "$recursiveAnchor": true,
    "title": "Applicator vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "additionalItems": {"$recursiveRef": "#"},
        "unevaluatedItems": {"$recursiveRef": "#"},
        "items": {"anyOf": [{"$recursiveRef": "#"}, {"$ref": "#/$defs/schemaArray"}]},
        "contains": {"$recursiveRef": "#"},
        "additionalProperties": {"$recursiveRef": "#"},
        "unevaluatedProperties": {"$recursiveRef": "#"},
        "properties": {"type": "object", "additionalProperties": {"$recursiveRef": "#"}, "default": {}},
        "patternProperties": {
            "type": "object",
            "additionalProperties": {"$recursiveRef": "#"},
            "propertyNames": {"format": "regex"},
            "default": {}
        },
        "dependentSchemas": {"type": "object", "additionalProperties": {"$recursiveRef": "#"}},
        "propertyNames": {"$recursiveRef": "#"},
        "if": {"$recursiveRef": "#"},
        "then": {"$recursiveRef": "#"},
        "else": {"$recursiveRef": "#"},
        "allOf": {"$ref": "#/$defs/schemaArray"},
        "anyOf": {"$ref": "#/$defs/schemaArray"},
        "oneOf": {"$ref": "#/$defs/schemaArray"},
        "not": {"$recursiveRef": "#"}
    },
    "$defs": {
        "schemaArray": {"type": "array", "minItems": 1, "items": {"$recursiveRef": "#"}}
    }
})json";

// "default" stands right beside "$ref" here, without the allOf wrapper of the older drafts,
// because 2019-09 no longer ignores neighbours of a "$ref". That is also how minContains gets a
// default of 1 while sharing the integer rule. The name stringArray is used from outside:
// "dependencies" in the main document refers to "meta/validation#/$defs/stringArray", so renaming
// or moving it breaks that reference. It accepts [] and rejects ["a", "a"].
constexpr std::string_view kValidation = R"json({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://json-schema.org/draft/2019-09/meta/validation",
    "$vocabulary": {"https://json-schema.org/draft/2019-09/vocab/validation": true},
    "$recursiveAnchor": true,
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

// Only the shape of the annotations is checked. "default" is true, the schema that accepts
// anything, so a default value is not compared with the type its schema asks for.
constexpr std::string_view kMetaData = R"json({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://json-schema.org/draft/2019-09/meta/meta-data",
    "$vocabulary": {"https://json-schema.org/draft/2019-09/vocab/meta-data": true},
    "$recursiveAnchor": true,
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

// Any string will do as a format name, so an unknown name passes here and only a non-string such
// as 5 is refused.
constexpr std::string_view kFormat = R"json({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://json-schema.org/draft/2019-09/meta/format",
    "$vocabulary": {"https://json-schema.org/draft/2019-09/vocab/format": true},
    "$recursiveAnchor": true,
    "title": "Format vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "format": {"type": "string"}
    }
})json";

// "contentSchema" holds a schema for the decoded content, so it is itself checked as a full schema
// through the recursive reference; the other two need only be strings.
constexpr std::string_view kContent = R"json({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://json-schema.org/draft/2019-09/meta/content",
    "$vocabulary": {"https://json-schema.org/draft/2019-09/vocab/content": true},
    "$recursiveAnchor": true,
    "title": "Content vocabulary meta-schema",
    "type": ["object", "boolean"],
    "properties": {
        "contentMediaType": {"type": "string"},
        "contentEncoding": {"type": "string"},
        "contentSchema": {"$recursiveRef": "#"}
    }
})json";

}  // namespace

// Expects a URI without a trailing '#'. embedded_metaschema strips it before calling; a direct
// caller who leaves it on gets an empty view.
std::string_view embedded_metaschema_2019(std::string_view uri) {
    // Each key repeats the "$id" of its document, since references between the documents resolve
    // to those identifiers. A new document needs an entry here as well, or references to it find
    // nothing.
    static constexpr std::pair<std::string_view, std::string_view> kDocuments[] = {
        {"https://json-schema.org/draft/2019-09/schema", kSchema},
        {"https://json-schema.org/draft/2019-09/meta/core", kCore},
        {"https://json-schema.org/draft/2019-09/meta/applicator", kApplicator},
        {"https://json-schema.org/draft/2019-09/meta/validation", kValidation},
        {"https://json-schema.org/draft/2019-09/meta/meta-data", kMetaData},
        {"https://json-schema.org/draft/2019-09/meta/format", kFormat},
        {"https://json-schema.org/draft/2019-09/meta/content", kContent},
    };
    // The match must be exact, so a relative "meta/core" has to be resolved to its full URI
    // beforehand.
    for (auto [known, text] : kDocuments) {
        if (uri == known) return text;
    }
    // An empty view means the URI is not one of this draft's, and embedded_metaschema then goes on
    // to the 2020 lookup.
    return {};
}

}  // namespace orvik::schema
