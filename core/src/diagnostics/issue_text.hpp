// A group of logged failures and the texts made from it: slug, issue title and Markdown issue text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executor/failure.hpp"

namespace orvik::diagnostics {

// All logged events of one signature. The texts, exit code and kind are those
// of the first event in log order; later ones only count and widen the times.
struct FailureGroup {
    std::string signature;
    std::string tool_name;
    std::string argument_summary;
    std::string error_summary;
    std::optional<std::int32_t> exit_code;
    std::uint64_t occurrences = 0;
    std::uint64_t first_seen = 0;
    std::uint64_t last_seen = 0;
    executor::FailureKind failure_kind = executor::FailureKind::ExecutionError;

    bool operator==(const FailureGroup&) const = default;
};

// ASCII letters lower-cased, digits kept, every other character one hyphen;
// runs of hyphens made one, hyphens trimmed at both ends, then cut to 80.
std::string issue_slug(std::string_view text);
// "Tool failure: {tool} {kind} ({slug of the signature})"
std::string issue_title(const FailureGroup& group);
// The draft's content and the filed issue's body; the recorded texts go in as
// they are (they were sanitised when recorded).
std::string format_issue_markdown(const FailureGroup& group);

}  // namespace orvik::diagnostics
