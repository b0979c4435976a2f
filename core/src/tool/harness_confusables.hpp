// The characters that pass for one of the reminder tag's, generated at build time from ICU's confusable folding.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvik::tool::confusables {

// A code point and the ASCII it folds to (NFKC, lower case, UTS #39 skeleton):
// "<", ">", "/", "-" or letters of the name ("M" folds to "rn").
struct Fold {
    char32_t code_point;
    const char* folded;
};

// The name as it folds: "systern-rerninder".
extern const std::string_view kFoldedName;
// Sorted by code point.
extern const Fold kFolds[];
extern const std::size_t kFoldCount;
// The first UTF-8 bytes of the characters that fold to "<".
extern const bool kOpensWith[256];

}  // namespace orvik::tool::confusables
