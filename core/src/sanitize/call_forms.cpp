// The calls whose arguments hold a secret.
#include "sanitize/call_forms.hpp"

#include "sanitize/char_class.hpp"

namespace orvik::sanitize::detail {

using namespace std::string_view_literals;

bool is_setter(std::string_view called) {
    for (std::string_view verb : {"set"sv, "change"sv, "update"sv, "reset"sv, "with"sv})
        if (called.size() > verb.size() && called.starts_with(verb) && !is_lower(called[verb.size()])) return true;
    return false;
}

bool wraps_literal(std::string_view callee) {
    const std::size_t sep = callee.find_last_of(".:");
    const std::string_view last = callee.substr(sep == std::string_view::npos ? 0 : sep + 1);
    // Types that hold a string, named alone or by their path.
    for (std::string_view type : {"Some"sv, "String"sv, "str"sv, "Secret"sv, "SecretStr"sv, "SecretString"sv})
        if (last == type) return true;
    // Their constructors and conversions, only after a type's name ("String::from", "x.to_string").
    if (sep == std::string_view::npos) return false;
    for (std::string_view conversion : {"from"sv, "new"sv, "to_string"sv, "into"sv})
        if (last == conversion) return true;
    return false;
}

}  // namespace orvik::sanitize::detail
