// A group of logged failures and the texts made from it: issue title, draft name and Markdown issue text.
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

// Titles and draft names are made of fixed parts only, never of argument or
// output text: a secret the sanitiser missed would otherwise reach a title
// or a file name.
// The first 8 hex digits of the SHA-256 of the group's signature.
std::string signature_hash8(const FailureGroup& group);
// "Tool failure: {tool} {kind} ({8 hex of the signature's hash})"
std::string issue_title(const FailureGroup& group);
// "{tool}-{kind}-{8 hex}.md", the tool's name cut to letters, digits, '_' and '-'.
std::string issue_draft_name(const FailureGroup& group);
// The draft's content and the filed issue's body; the recorded texts go in as
// they are (they were sanitised when recorded).
std::string format_issue_markdown(const FailureGroup& group);

// What a filed issue posts: the tool name, the argument and error summaries
// passed word by word through sanitize::gate_words, the signature line made
// again from them, and after line 12 a "- Withheld: N words …" line when
// anything was withheld. The title's hash stays that of the group's own
// signature. Drafts keep format_issue_markdown's text: they stay here.
struct PostedIssue {
    std::string title;
    std::string body;
};
PostedIssue posted_issue(const FailureGroup& group);

}  // namespace orvik::diagnostics
