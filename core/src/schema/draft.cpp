// Metaschema and vocabulary URIs of the drafts we know.
#include "schema/draft.hpp"

#include "schema/node.hpp"

#include <utility>

namespace orvik::schema {

// Maps URI text to drafts and vocabulary bits through constant tables and exact string comparison.
// Both lookups keep no state and return nullopt for text missing from their table, which callers
// must tell apart from a known vocabulary whose bits are 0. The draft lookup normalises its input
// first, while the vocabulary lookup compares the URI exactly as given.
std::optional<Draft> draft_from_uri(std::string_view uri) {
    while (uri.ends_with('#')) uri.remove_suffix(1);
    // Cutting off the scheme lets one table row serve both spellings, so a draft-07 URI is found
    // under http or https. Text with any other scheme, or none, is not a draft URI.
    if (uri.starts_with("https://")) {
        uri.remove_prefix(8);
    } else if (uri.starts_with("http://")) {
        uri.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    static constexpr std::pair<std::string_view, Draft> kDrafts[] = {
        {"json-schema.org/draft-04/schema", Draft::Draft4},
        {"json-schema.org/draft-06/schema", Draft::Draft6},
        {"json-schema.org/draft-07/schema", Draft::Draft7},
        {"json-schema.org/draft/2019-09/schema", Draft::Draft2019_09},
        {"json-schema.org/draft/2020-12/schema", Draft::Draft2020_12},
    };
    for (auto [text, draft] : kDrafts) {
        if (uri == text) return draft;
    }
    return std::nullopt;
}

std::optional<unsigned> vocabulary_bits(Draft draft, std::string_view uri) {
    using namespace detail;
    if (draft == Draft::Draft2019_09) {
        // In 2019-09 the unevaluated keywords belong to the applicator vocabulary, so that row
        // turns on both bits; the 2020-12 table below has a row for each.
        static constexpr std::pair<std::string_view, unsigned> kVocabularies[] = {
            {"https://json-schema.org/draft/2019-09/vocab/core", 0},
            {"https://json-schema.org/draft/2019-09/vocab/applicator", kApplicator | kUnevaluated},
            {"https://json-schema.org/draft/2019-09/vocab/validation", kValidation},
            {"https://json-schema.org/draft/2019-09/vocab/meta-data", 0},
            {"https://json-schema.org/draft/2019-09/vocab/format", 0},
            {"https://json-schema.org/draft/2019-09/vocab/content", 0},
        };
        for (auto [text, bits] : kVocabularies) {
            if (uri == text) return bits;
        }
        // Leaving here keeps a 2019-09 schema from matching 2020-12 rows. Every other draft value
        // falls through to the 2020-12 table.
        return std::nullopt;
    }
    // Format assertion is not among them: "format" stays an annotation, so a
    // metaschema that requires assertions does not compile.
    static constexpr std::pair<std::string_view, unsigned> kVocabularies[] = {
        {"https://json-schema.org/draft/2020-12/vocab/core", 0},
        {"https://json-schema.org/draft/2020-12/vocab/applicator", kApplicator},
        {"https://json-schema.org/draft/2020-12/vocab/unevaluated", kUnevaluated},
        {"https://json-schema.org/draft/2020-12/vocab/validation", kValidation},
        {"https://json-schema.org/draft/2020-12/vocab/meta-data", 0},
        {"https://json-schema.org/draft/2020-12/vocab/format-annotation", 0},
        {"https://json-schema.org/draft/2020-12/vocab/content", 0},
    };
    for (auto [text, bits] : kVocabularies) {
        if (uri == text) return bits;
    }
    return std::nullopt;
}

}  // namespace orvik::schema
