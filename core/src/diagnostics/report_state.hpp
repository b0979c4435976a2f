// reported-state.json: when each signature was last filed, and the rule for filing it again.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/failure_log.hpp"

namespace orvik::diagnostics {

inline constexpr std::string_view kReportStateName = "reported-state.json";

// Signature to the Unix seconds of its last filing, in signature order.
using ReportState = std::map<std::string, std::uint64_t>;

// The state in the diagnostics folder; empty when the file is missing. Keys
// are sanitised again, and the file rewritten when that changed one.
// Errors: "failed to read diagnostics report state: {path}",
// "failed to parse diagnostics report state: {path}".
std::expected<ReportState, DiagnosticsError> load_report_state(const DiagnosticsPaths& paths);
// Replaces the file atomically. Errors: "failed to create diagnostics state
// directory: {dir}", "failed to write diagnostics report state: {path}".
std::expected<void, DiagnosticsError> save_report_state(const ReportState& state, const DiagnosticsPaths& paths);

// The file's text: two-space indentation, one member per line, no final line feed.
std::string report_state_text(const ReportState& state);
// Reads the file's text; the error says what is wrong.
std::expected<ReportState, std::string> parse_report_state(std::string_view text);

// The key a signature has in the state: sanitised again by today's sanitiser,
// so a signature stored by an older one still matches its group.
std::string sanitized_signature(std::string_view signature);

// Due when never filed, or when at least `interval` seconds have passed (a
// stored time later than `now` counts as no time passed).
bool is_signature_due(const ReportState& state, std::string_view signature, std::uint64_t now, std::uint64_t interval);
void record_reported_signature(ReportState& state, const std::string& signature, std::uint64_t time);

}  // namespace orvik::diagnostics
