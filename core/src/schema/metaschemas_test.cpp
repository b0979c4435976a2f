// The built-in metaschemas compile, accept themselves and catch malformed schemas.
#include "schema/metaschemas.hpp"

#include "schema/validator.hpp"

#include <gtest/gtest.h>

namespace orvik::schema {
namespace {

using nlohmann::json;

// Checks the embedded metaschemas from both sides: each URI in this list must yield a text that
// parses, compiles and accepts itself, and a set of broken schemas must be turned down by the
// metaschema of their draft. The two newest drafts are split into vocabulary documents, so those
// are listed one by one. A document is covered by the first test only if its URI is in the list.
constexpr const char* kMetaschemas[] = {
    "http://json-schema.org/draft-04/schema",
    "http://json-schema.org/draft-06/schema",
    "http://json-schema.org/draft-07/schema",
    "https://json-schema.org/draft/2019-09/schema",
    "https://json-schema.org/draft/2019-09/meta/core",
    "https://json-schema.org/draft/2019-09/meta/applicator",
    "https://json-schema.org/draft/2019-09/meta/validation",
    "https://json-schema.org/draft/2019-09/meta/meta-data",
    "https://json-schema.org/draft/2019-09/meta/format",
    "https://json-schema.org/draft/2019-09/meta/content",
    "https://json-schema.org/draft/2020-12/schema",
    "https://json-schema.org/draft/2020-12/meta/core",
    "https://json-schema.org/draft/2020-12/meta/applicator",
    "https://json-schema.org/draft/2020-12/meta/unevaluated",
    "https://json-schema.org/draft/2020-12/meta/validation",
    "https://json-schema.org/draft/2020-12/meta/meta-data",
    "https://json-schema.org/draft/2020-12/meta/format-annotation",
    "https://json-schema.org/draft/2020-12/meta/content",
};

TEST(Metaschemas, EachDocumentValidatesItself) {
    for (const char* uri : kMetaschemas) {
        std::string_view text = embedded_metaschema(uri);
        ASSERT_FALSE(text.empty()) << uri;
        // With exceptions off, a syntax error gives a discarded value, so the next check can name
        // the URI.
        json document = json::parse(text, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << uri;
        // Compiling a bare "$ref" makes the validator find the metaschema by URI; the parsed text
        // serves only as the value to check.
        auto validator = Validator::compile(json{{"$ref", uri}});
        ASSERT_TRUE(validator.has_value()) << uri << ": " << validator.error();
        EXPECT_EQ(validator->validate(document).size(), 0u) << uri;
    }
    EXPECT_TRUE(embedded_metaschema("https://json-schema.org/draft/2020-12/meta/unknown").empty());
    // An empty fragment must not hide a document: the list above has this URI without the "#".
    EXPECT_FALSE(embedded_metaschema("http://json-schema.org/draft-07/schema#").empty());
}

TEST(Metaschemas, RejectMalformedSchemas) {
    struct Case {
        const char* metaschema;
        const char* schema;
    };
    // In draft 4 "exclusiveMinimum" is a flag that requires "minimum" beside it. The nested cases
    // prove that checking descends into subschemas.
    const Case cases[] = {
        {"http://json-schema.org/draft-04/schema#", R"({"exclusiveMinimum": true})"},
        {"http://json-schema.org/draft-06/schema#", R"({"type": "text"})"},
        {"http://json-schema.org/draft-07/schema#", R"({"properties": {"a": {"minItems": -1}}})"},
        {"https://json-schema.org/draft/2019-09/schema", R"({"$defs": {"a": {"items": [{"type": 1}]}}})"},
        {"https://json-schema.org/draft/2020-12/schema", R"({"$id": "urn:x#part"})"},
        {"https://json-schema.org/draft/2020-12/schema", R"({"prefixItems": [{"anyOf": []}]})"},
    };
    for (const auto& c : cases) {
        auto validator = Validator::compile(json{{"$ref", c.metaschema}});
        ASSERT_TRUE(validator.has_value()) << validator.error();
        EXPECT_FALSE(validator->is_valid(json::parse(c.schema))) << c.metaschema << " " << c.schema;
    }
}

}  // namespace
}  // namespace orvik::schema
