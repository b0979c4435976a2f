// The shape of the secret-format table generated at build time from the vendored gitleaks rule set.
#pragma once

#include <span>
#include <string_view>

namespace orvik::sanitize::rules {

// What an allowlist's regexes are matched against.
enum class Target { Secret, Match, Line };

// A finding is allowed (not masked) when one of `regexes` matches its target
// or its secret holds one of `stopwords` (compared in lower case).
struct Allowlist {
    Target target;
    std::span<const std::string_view> regexes;
    std::span<const std::string_view> stopwords;
};

struct Rule {
    std::string_view id;
    std::string_view regex;                // PCRE2 syntax, checked to compile by the generator
    int left_context;                      // name characters ([\w.-]) a match widens by to its left
    int secret_group;                      // 0: the first capture that matched, else the whole match
    double entropy;                        // 0: none; else a secret must have more (Shannon, bits per byte)
    std::span<const std::string_view> keywords;  // lower case; the rule runs only on lines holding one
    std::span<const Allowlist> allowlists;
};

// The generated table and the allowlist that holds for every rule.
extern const std::span<const Rule> kRules;
extern const Allowlist kGlobalAllowlist;

}  // namespace orvik::sanitize::rules
