// The allowed and blocked domain lists that scope WebSearch results.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"

namespace orvik::web {

// Two lists of normalised domains (trimmed, leading dots dropped, ASCII lower
// case, empty entries skipped). An entry matches its own host and every host
// under it; blocked wins over allowed.
struct DomainFilter {
    std::vector<std::string> allowed_domains;
    std::vector<std::string> blocked_domains;

    // "`{key}` must be an array of strings" when a present list is anything else.
    static Result<DomainFilter> from_args(const nlohmann::json& arguments);
    static Result<std::vector<std::string>> read_list(const nlohmann::json& arguments, std::string_view key);
    static bool host_matches(std::string_view host, const std::vector<std::string>& list);

    bool is_active() const { return !allowed_domains.empty() || !blocked_domains.empty(); }
    // Whether an absolute URL's host passes; a URL that does not parse never does.
    bool allows(std::string_view url) const;
};

}  // namespace orvik::web
