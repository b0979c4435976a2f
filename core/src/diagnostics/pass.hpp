// The end-of-session diagnostics pass: read and group the log, then write drafts or file issues.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/file_config.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/failure_log.hpp"
#include "diagnostics/github.hpp"
#include "diagnostics/issue_text.hpp"

namespace orvik::diagnostics {

inline constexpr std::uint64_t kDefaultMinOccurrences = 3;

// What the pass takes besides the configuration; the binary uses from_env().
struct PassSettings {
    std::string github_api_base = std::string(kGithubApiBase);
    // The filing run's clock; unset means now.
    std::optional<std::uint64_t> now;

    static PassSettings from_env() { return {github_api_base_from_env(), std::nullopt}; }
};

// The groups of the previous and the current log, in signature order. A
// missing log gives none; a line that does not parse is skipped, and the
// skipped lines are counted in one warning. Error: "failed to read
// diagnostics events: {log path}".
std::expected<std::vector<FailureGroup>, DiagnosticsError> load_failure_events(const DiagnosticsPaths& paths);

// Creates `issues` (also when nothing qualifies) and writes "{slug}.md" for
// every group with at least `min_occurrences` events. Errors: "failed to
// create issue draft directory: {dir}", "failed to write issue draft: {path}".
std::expected<void, DiagnosticsError> write_issue_drafts(const DiagnosticsPaths& paths,
                                                         const std::vector<FailureGroup>& groups,
                                                         std::uint64_t min_occurrences);

// The pass itself: nothing when `paths` is absent; never fails, never prints.
// Any error becomes one warning "failed to process diagnostics: {message}".
void process_diagnostics(const std::optional<DiagnosticsPaths>& paths, const config::FileConfig& config,
                         const PassSettings& settings = {});

// The configuration the pass reads: `merged` with the `diagnostics.github`
// table and env.GITHUB_TOKEN taken from the user's own file only, so that a
// project's file cannot send the user's failures (or token) anywhere.
config::FileConfig with_user_filing_settings(config::FileConfig merged, const std::optional<config::FileConfig>& user);

}  // namespace orvik::diagnostics
