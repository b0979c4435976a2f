// Error paths and messages of the validator, compile failures, and bounded recursion.
#include "schema/validator.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvik::schema {
namespace {

using nlohmann::json;

// Compiles a schema that the calling test expects to be good. The schema is copied into compile(),
// so the caller's object stays usable. error() is read only when there is no value.
Validator compiled(const json& schema) {
    auto v = Validator::compile(schema);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
    return std::move(*v);
}

// Flattens an error list into one string so that a single comparison checks paths, messages and
// their order. Errors are separated by "; ", and one at the root starts with ": " because its path
// is empty. An empty list gives an empty string, which the tables below use to mean a valid value.
std::string joined(const std::vector<ValidationError>& errors) {
    std::string out;
    for (const auto& e : errors) {
        if (!out.empty()) out += "; ";
        out += e.instance_path + ": " + e.message;
    }
    return out;
}

// Used by both the error-wording test and the thread test. The thread test relies on "file_path"
// being required and on the tag pattern, so changing either changes its expected error count.
const json kToolSchema = json::parse(R"({
    "type": "object",
    "properties": {
        "file_path": {"type": "string", "minLength": 1},
        "offset": {"type": "integer", "minimum": 0},
        "mode": {"enum": ["read", "write"]},
        "tags": {"type": "array", "items": {"type": "string", "pattern": "^[a-z]+$"}, "maxItems": 2}
    },
    "required": ["file_path"],
    "additionalProperties": false
})");

// Runs each value through validate() and is_valid() against one compiled schema, so the two ways
// of evaluating are held to the same verdict.
TEST(Validator, ReportsEveryErrorWithItsPath) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // Errors on an object or array itself come before those of its children: the tags case gives
    // the "maxItems" error first, then items 1 and 2, while "ok" at index 0 passes. A wrong type
    // doesn't trigger keywords meant for another type, so [] gives only the type error and no
    // missing property. A missing or extra property is reported at the object that should or does
    // hold it, with the name in the message and not in the path.
    const Case cases[] = {
        {R"({"file_path": "a"})", ""},
        {R"({})", R"(: missing required property "file_path")"},
        {R"([])", ": expected object, got array"},
        {R"({"file_path": 3})", "/file_path: expected string, got integer"},
        {R"({"file_path": ""})", "/file_path: string is shorter than 1 characters"},
        {R"({"file_path": "a", "offset": -1})", "/offset: -1 is less than the minimum of 0"},
        {R"({"file_path": "a", "offset": 1.5})", "/offset: expected integer, got number"},
        {R"({"file_path": "a", "mode": "x"})", R"(/mode: value must be one of ["read","write"])"},
        {R"({"file_path": "a", "extra": 1})", R"(: additional property "extra" is not allowed)"},
        {R"({"file_path": "a", "tags": ["ok", "Bad", 1]})",
         "/tags: array has more than 2 items; /tags/1: string does not match the pattern \"^[a-z]+$\"; "
         "/tags/2: expected string, got integer"},
        {R"({"offset": "x", "a/b~": 1})",
         R"(: missing required property "file_path"; : additional property "a/b~" is not allowed; )"
         R"(/offset: expected integer, got string)"},
    };
    Validator v = compiled(kToolSchema);
    for (const auto& c : cases) {
        json value = json::parse(c.value);
        EXPECT_EQ(joined(v.validate(value)), c.expected) << c.value;
        // An empty expected text marks the value as valid, so the table needs no separate flag.
        EXPECT_EQ(v.is_valid(value), std::string_view(c.expected).empty()) << c.value;
    }
}

// In a path "~" is written "~0" and "/" is written "~1", so the key "a/b~c" becomes the single
// token "a~1b~0c". Unescaped, the slash would read as a step into a nested object. Names quoted
// inside messages stay as they are, as "a/b~" does in the table above.
TEST(Validator, EscapesPointerTokens) {
    Validator v = compiled(json::parse(R"({"properties": {"a/b~c": {"type": "null"}}})"));
    EXPECT_EQ(joined(v.validate(json::parse(R"({"a/b~c": 1})"))), "/a~1b~0c: expected null, got integer");
}

// Pins the exact wording for one keyword at a time, with small schemas that have no "$schema" and
// so compile under the 2020-12 default.
TEST(Validator, WordsEachKeywordsError) {
    struct Case {
        const char* schema;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "1",
         R"(: value does not match any of the schemas in "anyOf")"},
        {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1",
         R"(: value matches more than one schema in "oneOf" (at least 0 and 1))"},
        {R"({"not": {"type": "integer"}})", "1", R"(: value must not match the schema in "not")"},
        {R"({"allOf": [{"type": "integer"}, {"minimum": 5}]})", "1.5",
         ": expected integer, got number; : 1.5 is less than the minimum of 5"},
        {R"({"if": {"type": "integer"}, "then": {"const": 2}})", "1", ": value must be 2"},
        {"false", "1", ": value is not allowed here"},
        {R"({"propertyNames": {"maxLength": 2}})", R"({"abc": 1})", R"(: property name "abc" is not allowed)"},
        {R"({"contains": {"const": 1}})", "[2]", ": array does not contain a matching item"},
        {R"({"unevaluatedProperties": false, "properties": {"a": true}})", R"({"a": 1, "b": 2})",
         R"(: unevaluated property "b" is not allowed)"},
        {R"({"prefixItems": [true], "items": false})", "[1, 2]", ": array item 1 is not allowed"},
        {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})", R"(: property "a" requires property "b")"},
        {R"({"uniqueItems": true})", "[1, 2, 1.0]", ": array items 0 and 2 are equal"},
        {R"({"multipleOf": 0.5})", "1.25", ": 1.25 is not a multiple of 0.5"},
        {R"({"exclusiveMaximum": 3})", "3", ": 3 must be less than 3"},
        {R"({"exclusiveMinimum": 1})", "1", ": 1 must be greater than 1"},
        {R"({"maximum": 1})", "2", ": 2 is greater than the maximum of 1"},
        {R"({"maxLength": 2})", R"("abc")", ": string is longer than 2 characters"},
        {R"({"minLength": 2})", "\"\u00e9\"", ": string is shorter than 2 characters"},
        {R"({"minItems": 2})", "[1]", ": array has fewer than 2 items"},
        {R"({"minProperties": 1})", "{}", ": object has fewer than 1 properties"},
        {R"({"maxProperties": 0})", R"({"a": 1})", ": object has more than 0 properties"},
        {R"({"oneOf": [{"type": "string"}, {"type": "null"}]})", "1",
         R"(: value does not match any of the schemas in "oneOf")"},
        {R"({"contains": {"const": 1}, "minContains": 2})", "[1]", ": array contains fewer than 2 matching items"},
        {R"({"contains": {"const": 1}, "maxContains": 1})", "[1, 1]", ": array contains more than 1 matching items"},
        {R"({"const": {"a": 1}})", "{}", R"(: value must be {"a":1})"},
        {R"({"type": ["string", "null"]})", "1", ": expected null or string, got integer"},
        {R"({"type": "number"})", R"("x")", ": expected number, got string"},
        {R"({"items": {"type": "string"}})", R"(["a", 1])", "/1: expected string, got integer"},
        {R"({"additionalProperties": {"type": "string"}})", R"({"a": 1})", "/a: expected string, got integer"},
        {R"({"$ref": "#/$defs/s", "$defs": {"s": {"type": "string"}}})", "1", ": expected string, got integer"},
        {R"({"prefixItems": [true], "unevaluatedItems": false})", "[1, 2]", ": array item 1 is not allowed"},
    };
    for (const auto& c : cases) {
        Validator v = compiled(json::parse(c.schema));
        // An error found through "$ref" carries the path in the value, not the place in the
        // schema, so the "$ref" case expects an empty path before its colon.
        EXPECT_EQ(joined(v.validate(json::parse(c.value))), c.expected) << c.schema;
    }
}

// Checks that a bad schema comes back as an error text that names the keyword and its place. The
// place is a pointer fragment into the schema, with "#" for its root, unlike the instance paths
// that validate() reports.
TEST(Validator, RejectsSchemasThatDoNotCompile) {
    struct Case {
        const char* schema;
        const char* error;
    };
    // Nested places are spelled out in full, so a bad "minLength" under property "a" is reported
    // at "#/properties/a". Subschemas in "$defs" are checked even when nothing refers to them, as
    // the "minimum" case shows. A "$ref" error quotes the reference and then adds the reason: a
    // pointer that leads nowhere, a missing anchor, a malformed pointer, a target that isn't a
    // schema, or a document that isn't known. No store is passed here, so the remote reference has
    // nowhere to be looked up.
    const Case cases[] = {
        {R"({"$schema": "http://example.com/custom"})", R"(unknown "$schema" "http://example.com/custom")"},
        {R"({"type": "text"})", R"("type" at "#" names an unknown type "text")"},
        {R"({"properties": {"a": {"minLength": -1}}})",
         R"("minLength" at "#/properties/a" must be a non-negative integer)"},
        {R"({"properties": {"a": 5}})", R"("properties" at "#" must hold schemas (objects or booleans))"},
        {R"({"$ref": "#/$defs/missing"})",
         R"("$ref" at "#" cannot resolve "#/$defs/missing": the pointer leads nowhere)"},
        {R"({"$ref": "http://example.com/remote.json"})",
         R"("$ref" at "#" cannot resolve "http://example.com/remote.json": no schema is known at )"
         R"("http://example.com/remote.json")"},
        {R"({"anyOf": []})", R"("anyOf" at "#" must be a non-empty array of schemas)"},
        {R"({"multipleOf": 0})", R"("multipleOf" at "#" must be a number greater than 0)"},
        {R"({"$schema": 5})", R"("$schema" at "#" must be a string)"},
        {"[]", "a schema must be an object or a boolean"},
        {R"({"enum": 1})", R"("enum" at "#" must be an array)"},
        {R"({"required": [1]})", R"("required" at "#" must be an array of strings)"},
        {R"({"pattern": 1})", R"("pattern" at "#" must be a string)"},
        {R"({"uniqueItems": "yes"})", R"("uniqueItems" at "#" must be a boolean)"},
        {R"({"$ref": "#nowhere"})", R"("$ref" at "#" cannot resolve "#nowhere": no such anchor)"},
        {R"({"$ref": "#/a~2"})", R"("$ref" at "#" cannot resolve "#/a~2": malformed JSON pointer)"},
        {R"({"$defs": {"x": 1}, "$ref": "#/$defs/x"})",
         R"("$ref" at "#" cannot resolve "#/$defs/x": the target is not a schema)"},
        {R"({"$defs": {"a": {"items": {"minimum": "1"}}}})", R"("minimum" at "#/$defs/a/items" must be a number)"},
    };
    for (const auto& c : cases) {
        auto v = Validator::compile(json::parse(c.schema));
        // This has to be a fatal check, because the next line reads error(), which is valid only
        // on a failed result.
        ASSERT_FALSE(v.has_value()) << c.schema;
        EXPECT_EQ(v.error(), c.error);
    }
    // Kept out of the table because only the start of the message is compared; the text after the
    // last colon explains what is wrong with the expression and is left open here.
    auto bad_pattern = Validator::compile(json::parse(R"({"pattern": "(a"})"));
    ASSERT_FALSE(bad_pattern.has_value());
    EXPECT_TRUE(bad_pattern.error().starts_with(R"("pattern" at "#" invalid regular expression "(a": )"))
        << bad_pattern.error();
}

// Shows that the same keywords mean different things from draft to draft, and that a schema
// without "$schema" follows the draft passed to compile().
TEST(Validator, PicksTheDraftFromSchemaKeyword) {
    // Draft 4 reads exclusiveMaximum as a flag; 2020-12 reads it as a bound; a trailing "#" is ignored.
    json draft4 = json::parse(R"({"$schema": "http://json-schema.org/draft-04/schema#",
                                  "maximum": 3, "exclusiveMaximum": true})");
    // The flag turns the maximum of 3 into a strict bound, so 3 itself fails and 2 passes.
    EXPECT_FALSE(compiled(draft4).is_valid(3));
    EXPECT_TRUE(compiled(draft4).is_valid(2));
    json draft7 = json::parse(R"({"$schema": "http://json-schema.org/draft-07/schema", "$ref": "#/definitions/a",
                                  "type": "string", "definitions": {"a": {"type": "integer"}}})");
    EXPECT_TRUE(compiled(draft7).is_valid(1));  // siblings of $ref are ignored before 2019-09
    json latest = json::parse(R"({"$ref": "#/$defs/a", "type": "string", "$defs": {"a": {"type": "integer"}}})");
    // Here "$ref" and "type" both apply: 1 satisfies the referenced integer schema but fails the
    // sibling "string".
    EXPECT_FALSE(compiled(latest).is_valid(1));
    // With no "$schema" the Draft6 argument decides. There "exclusiveMaximum" has to be a number,
    // so true is a compile error and not a flag.
    json draft6_default = json::parse(R"({"maximum": 3, "exclusiveMaximum": true})");
    EXPECT_FALSE(Validator::compile(draft6_default, nullptr, Draft::Draft6).has_value());
}

// Crosses every listed keyword with every listed value under four drafts. A combination may
// compile or be refused, but a refusal must be a reported error and not a caught exception, and
// whatever compiles must give matching verdicts from both evaluation calls. A new keyword belongs
// in this list.
TEST(Validator, MalformedKeywordValuesNeverThrow) {
    const char* keywords[] = {"type",
                              "enum",
                              "const",
                              "minimum",
                              "maximum",
                              "exclusiveMinimum",
                              "exclusiveMaximum",
                              "multipleOf",
                              "minLength",
                              "maxLength",
                              "pattern",
                              "minItems",
                              "maxItems",
                              "uniqueItems",
                              "minProperties",
                              "maxProperties",
                              "required",
                              "dependentRequired",
                              "dependencies",
                              "properties",
                              "patternProperties",
                              "additionalProperties",
                              "propertyNames",
                              "items",
                              "prefixItems",
                              "additionalItems",
                              "contains",
                              "minContains",
                              "maxContains",
                              "allOf",
                              "anyOf",
                              "oneOf",
                              "not",
                              "if",
                              "then",
                              "else",
                              "$ref",
                              "$dynamicRef",
                              "$recursiveRef",
                              "$id",
                              "id",
                              "$anchor",
                              "$dynamicAnchor",
                              "$recursiveAnchor",
                              "$defs",
                              "definitions",
                              "unevaluatedProperties",
                              "unevaluatedItems",
                              "dependentSchemas",
                              "$schema",
                              "$vocabulary"};
    // Covers each JSON type along with awkward members of it: a negative, a fraction, a number far
    // beyond any 64-bit integer, a string that isn't valid UTF-8, a pointer to nothing, empty
    // containers, and containers whose elements have the wrong type.
    const json values[] = {nullptr,
                           -1,
                           1.5,
                           1e300,
                           "x",
                           "\xff",
                           "#/nowhere",
                           json::array(),
                           json::object(),
                           json::array({1}),
                           json::array({"a", 2}),
                           json{{"a", 1}},
                           json{{"a", json::array({1})}},
                           true,
                           false};
    // One instance for each main kind of value, because many keywords act on a single type and
    // would otherwise pass without being evaluated.
    const json instances[] = {nullptr, 0, "abc", json::array({1, "a"}), json{{"a", 1}, {"b", "x"}}};
    for (Draft draft : {Draft::Draft4, Draft::Draft7, Draft::Draft2019_09, Draft::Draft2020_12}) {
        for (const char* keyword : keywords) {
            for (const auto& value : values) {
                json schema = {{keyword, value}};
                // The default dump() throws on invalid UTF-8, which the "\xff" value contains. The
                // replace handler substitutes the bad bytes, so building the failure text can't
                // end the test.
                std::string shown = schema.dump(-1, ' ', false, json::error_handler_t::replace);
                auto v = Validator::compile(schema, nullptr, draft);
                if (!v) {
                    // compile() adds this prefix only in its catch block, so seeing it means that
                    // an exception escaped the compiler instead of being returned as an error.
                    EXPECT_FALSE(v.error().starts_with("compiling schema: ")) << shown << ": " << v.error();
                    continue;
                }
                for (const auto& instance : instances) {
                    // is_valid() runs without an error list and validate() with one, so this
                    // catches a keyword that behaves differently when errors are collected.
                    EXPECT_EQ(v->is_valid(instance), v->validate(instance).empty()) << shown;
                }
            }
        }
    }
}

// Covers duplicate detection in a long array of objects and in a mixed array, including equality
// between integers and floating-point numbers inside nested values.
TEST(Validator, UniqueItemsOnLongArrays) {
    Validator v = compiled(json::parse(R"({"uniqueItems": true})"));
    json items = json::array();
    // The ids make all 5000 items distinct, although the tags repeat every seven items.
    for (int i = 0; i < 5000; ++i) items.push_back(json{{"id", i}, {"tags", {i % 7, "x"}}});
    EXPECT_TRUE(v.is_valid(items));
    // Equals item 1234 in every part: 1234.0 matches the integer 1234, and both hold the tag
    // number 2, the remainder of 1234 by 7. It is appended at index 5000, which gives the pair
    // named in the expected message.
    items.push_back(json{{"id", 1234.0}, {"tags", {1234 % 7, "x"}}});
    EXPECT_EQ(joined(v.validate(items)), ": array items 1234 and 5000 are equal");
    // 1, "1", [1] and true are all different values; the only duplicates are the objects at index
    // 3 and at the end, where 1 equals 1.0.
    EXPECT_FALSE(v.is_valid(json::parse(R"([1, "1", [1], {"a": 1}, true, null, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                             13, 14, 15, 16, 17, 18, {"a": 1.0}])")));
}

// The URI must match a known draft once trailing "#" characters are dropped, so none, one and two
// are all accepted. Other differences count: a trailing "/", a URI without a draft and a bare
// draft name are all refused.
TEST(Validator, KnowsTheFiveDraftUris) {
    const char* known[] = {
        "http://json-schema.org/draft-04/schema#",      "http://json-schema.org/draft-06/schema#",
        "http://json-schema.org/draft-07/schema",       "https://json-schema.org/draft/2019-09/schema",
        "https://json-schema.org/draft/2020-12/schema#", "https://json-schema.org/draft/2020-12/schema##",
    };
    for (const char* uri : known) EXPECT_TRUE(Validator::compile(json{{"$schema", uri}}).has_value()) << uri;
    const char* unknown[] = {"http://json-schema.org/draft-03/schema#", "http://json-schema.org/schema#",
                             "https://json-schema.org/draft/2020-12/schema/", "draft-07", ""};
    for (const char* uri : unknown) EXPECT_FALSE(Validator::compile(json{{"$schema", uri}}).has_value()) << uri;
}

TEST(Validator, BoundsReferenceCycles) {
    // Cycles that never descend into the value must end, valid or not, without crashing.
    const char* schemas[] = {
        R"({"$ref": "#"})",
        R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})",
        R"({"allOf": [{"$ref": "#"}, {"$ref": "#"}]})",
        R"({"not": {"$ref": "#"}})",
    };
    for (const char* schema : schemas) {
        Validator v = compiled(json::parse(schema));
        EXPECT_FALSE(v.is_valid(1)) << schema;
        auto errors = v.validate(1);
        // Must be fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(errors.empty()) << schema;
        // validate() appends the recursion message after anything already gathered, so it is
        // looked for at the end and not at the front.
        EXPECT_EQ(errors.back().message, "the schema recurses too deeply for this value");
    }
}

// Unlike the cycles above, this schema is finite, and its depth is refused by compile() before any
// value is evaluated.
TEST(Validator, RejectsHostileNesting) {
    std::string deep;
    // Builds {"not":{"not":...true...}} with 1000 levels; the second loop adds the matching
    // closing braces. It is well-formed JSON, so parse() accepts it and the refusal comes from the
    // schema compiler.
    for (int i = 0; i < 1000; ++i) deep += R"({"not":)";
    deep += "true";
    for (int i = 0; i < 1000; ++i) deep += "}";
    auto v = Validator::compile(json::parse(deep));
    ASSERT_FALSE(v.has_value());
    // Only the ending is compared, so the test doesn't depend on the place named before it, and so
    // not on the exact limit.
    EXPECT_TRUE(v.error().ends_with("is nested too deeply")) << v.error();
}

// A reference below the store's base URI is answered by the file at the same relative path in its
// directory, and the fragment then selects a schema inside that file.
TEST(Validator, ResolvesRemotesOnlyFromTheStore) {
    test::TempDir dir;
    dir.write("defs/name.json", R"({"$defs": {"name": {"type": "string"}}})");
    dir.write("../outside.json", R"({"type": "string"})");
    SchemaStore store{"http://localhost:1234/", dir.path()};
    // The part after the base URI, "defs/name.json", names the file, and "/$defs/name" leads to
    // the string schema inside it, so "x" passes and 1 fails.
    auto v = Validator::compile(json::parse(R"({"$ref": "http://localhost:1234/defs/name.json#/$defs/name"})"), &store);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_TRUE(v->is_valid("x"));
    EXPECT_FALSE(v->is_valid(1));
    // The ".." must not lead to a file above the store's directory.
    auto escape = Validator::compile(json::parse(R"({"$ref": "http://localhost:1234/../outside.json"})"), &store);
    EXPECT_FALSE(escape.has_value());
    // Percent-decoded, "%2e%2e" is "..", so this is the encoded spelling of a parent step and must
    // fail to compile as well.
    auto dotted = Validator::compile(json::parse(R"({"$ref": "http://localhost:1234/defs/%2e%2e/x.json"})"), &store);
    EXPECT_FALSE(dotted.has_value());
}

// A "$schema" that isn't a known draft is looked up in the store, and its "$vocabulary" decides
// which keywords count. A vocabulary marked true must be understood, or compiling fails; one
// marked false may be unknown and is then ignored.
TEST(Validator, ChecksCustomMetaschemas) {
    test::TempDir dir;
    dir.write("bad.json", "{not json");
    dir.write("meta.json", R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
        "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                        "http://example.com/vocab/x": true}})");
    // Lists the core and applicator vocabularies but not the validation one, and marks the unknown
    // vocabulary as optional so that the schema still compiles.
    dir.write("meta-optional.json", R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
        "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                        "https://json-schema.org/draft/2020-12/vocab/applicator": true,
                        "http://example.com/vocab/x": false}})");
    SchemaStore store{"http://localhost:1234/", dir.path()};
    auto required = Validator::compile(json::parse(R"({"$schema": "http://localhost:1234/meta.json"})"), &store);
    ASSERT_FALSE(required.has_value());
    EXPECT_EQ(required.error(),
              R"("$schema" "http://localhost:1234/meta.json" requires the unknown vocabulary "http://example.com/vocab/x")");
    // Without the validation vocabulary "minimum" is only an annotation; applicators still apply.
    auto optional = Validator::compile(
        json::parse(R"({"$schema": "http://localhost:1234/meta-optional.json", "minimum": 5, "properties": {"a": false}})"),
        &store);
    ASSERT_TRUE(optional.has_value()) << optional.error();
    // 1 is below the "minimum" of 5, so it passes only because that keyword isn't enforced here.
    EXPECT_TRUE(optional->is_valid(1));
    // "properties" belongs to the applicator vocabulary, so its false schema still rejects any
    // value for "a".
    EXPECT_FALSE(optional->is_valid(json{{"a", 1}}));
    auto bad = Validator::compile(json::parse(R"({"$ref": "http://localhost:1234/bad.json"})"), &store);
    ASSERT_FALSE(bad.has_value());
    // The reason from loading the file is nested in the "$ref" error, so the text names both the
    // reference and the document that couldn't be parsed.
    EXPECT_EQ(bad.error(), R"("$ref" at "#" cannot resolve "http://localhost:1234/bad.json": )"
                           R"(the schema at "http://localhost:1234/bad.json" is not valid JSON)");
}

// Four threads evaluate one Validator at the same time, each making 2000 calls of both kinds, to
// check that evaluation keeps no state in the shared compiled form.
TEST(Validator, SharedAcrossThreads) {
    Validator v = compiled(kToolSchema);
    std::vector<std::thread> threads;
    // Atomic because every thread may increment it; the count is checked once, after the joins.
    std::atomic<int> failures = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!v.is_valid(json{{"file_path", "a"}, {"tags", {"x"}}})) ++failures;
                // Two errors are expected: "file_path" is missing, and the tag "X" doesn't match
                // the lowercase pattern. Errors leaking between calls would change the count.
                if (v.validate(json{{"tags", {"X"}}}).size() != 2) ++failures;
            }
        });
    }
    // The threads hold references to `v` and `failures`, so they must finish before the count is
    // read and before those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace orvik::schema
