// Which draft a "$schema" URI names, and the vocabulary URIs of the newer drafts.
#pragma once

#include "schema/validator.hpp"

#include <optional>
#include <string_view>

namespace orvik::schema {

// The draft of a metaschema URI; trailing "#" characters are ignored.
std::optional<Draft> draft_from_uri(std::string_view uri);

// The bit of detail::Vocabulary a vocabulary URI turns on (0 for ones that need
// no checks, such as meta-data), or nothing for an unknown URI.
std::optional<unsigned> vocabulary_bits(Draft draft, std::string_view uri);

}  // namespace orvik::schema
