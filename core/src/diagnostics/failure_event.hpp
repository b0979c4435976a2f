// The sanitised record of one failed tool call: summaries, exit code, signature and its JSON line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "executor/failure.hpp"
#include "sanitize/sanitize.hpp"

namespace orvik::diagnostics {

using executor::FailureKind;

inline constexpr std::size_t kSummaryLimit = 240;
inline constexpr std::size_t kErrorSummaryLimit = 2000;

// One failed call as the log stores it. Every text is sanitised; built once
// by create() and never changed.
struct ToolFailureEvent {
    std::uint64_t timestamp_unix_secs = 0;
    std::string session_id;
    std::uint64_t turn_id = 0;
    std::string tool_call_id;
    std::string tool_name;
    FailureKind failure_kind = FailureKind::ExecutionError;
    std::string argument_summary;
    std::string error_summary;
    std::optional<std::int32_t> exit_code;
    std::string signature;

    // The record of `failure`, sanitised with `roots`, stamped with `now`.
    static ToolFailureEvent create(const executor::ToolFailureEvent& failure, const sanitize::RedactionRoots& roots,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    bool operator==(const ToolFailureEvent&) const = default;
};

struct FailureSummaries {
    std::string argument_summary;
    std::string error_summary;
    std::optional<std::int32_t> exit_code;
};

// The argument summary (a shell command's first word or two, else the first
// string of file_path, path, pattern, query, url, description, else the
// compact JSON), the error summary and the exit code read from the raw error.
FailureSummaries summarize_failure_arguments(const sanitize::RedactionRoots& roots, std::string_view tool_name,
                                             const nlohmann::json& arguments, std::string_view error);

// "{tool}:{kind}[:exit={code}]:{arguments}:{first error line, cut to `limit`}"
std::string failure_signature(std::string_view tool_name, FailureKind kind, std::optional<std::int32_t> exit_code,
                              std::string_view argument_summary, std::string_view error_summary,
                              std::size_t limit = kSummaryLimit);

// The status in "exit code Some(N)", else in the shell tools' "Command failed
// with exit code N"; nothing for None, junk or a value outside 32 bits.
std::optional<std::int32_t> exit_code_from_error(std::string_view error);

// Whole seconds since the epoch; 0 for a time before it.
std::uint64_t unix_secs(std::chrono::system_clock::time_point time);

std::optional<FailureKind> parse_failure_kind(std::string_view name);

// The record as one compact JSON object in the log's member order, with its line feed.
std::string failure_event_line(const ToolFailureEvent& event);
// One log line back to a record: members in any order, unknown ones ignored,
// exit_code optional or null; a repeated key, a missing member or a value of
// the wrong type or range is an error ("missing field `signature`", ...).
std::expected<ToolFailureEvent, std::string> parse_failure_event_line(std::string_view line);

}  // namespace orvik::diagnostics
