// Schema "pattern" regular expressions: ECMA-262 syntax run by PCRE2 as unanchored searches.
#pragma once

#include "types/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace orvik::schema {

// A compiled pattern, shareable across threads. Built once per schema keyword
// and only searched afterwards; PCRE2 stays out of this header.
class EcmaRegex {
public:
    static Result<EcmaRegex, std::string> try_compile(std::string_view pattern);

    // True when the pattern matches anywhere in `subject`.
    bool search(std::string_view subject) const;

private:
    struct Code;
    explicit EcmaRegex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

// The PCRE2 form of an ECMA-262 pattern (exposed for tests).
std::string translate_ecma_pattern(std::string_view pattern);

}  // namespace orvik::schema
