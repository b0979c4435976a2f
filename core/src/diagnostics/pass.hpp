// The end-of-session diagnostics pass: read and group the log, then write drafts or file issues.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/file_config.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/failure_log.hpp"
#include "diagnostics/github.hpp"
#include "diagnostics/issue_text.hpp"

namespace orvik::diagnostics {

inline constexpr std::uint64_t kDefaultMinOccurrences = 3;

// What the pass takes besides the configuration; the binary starts from from_env().
struct PassSettings {
    std::string github_api_base = std::string(kGithubApiBase);
    // The filing run's clock; unset means now.
    std::optional<std::uint64_t> now;
    // False in an untrusted project: then nothing is filed, drafts are written instead.
    bool may_file = true;
    // The sessions this installation wrote (own_sessions.hpp): only their
    // lines are filed. Unset: nothing is filed.
    std::optional<std::filesystem::path> own_sessions;
    // Redacted again, with the project root and HOME, from every text of an issue.
    std::vector<std::string> secrets;
    std::optional<std::filesystem::path> project_root;
    std::chrono::milliseconds filing_budget = kFilingBudget;

    static PassSettings from_env();
};

// The groups of the previous and the current log, in signature order. A
// missing log gives none; a line that does not parse is skipped, and the
// skipped lines are counted in one warning. With `own_sessions`, only the
// lines of those sessions count. Error: "failed to read diagnostics events:
// {log path}".
std::expected<std::vector<FailureGroup>, DiagnosticsError> load_failure_events(
    const DiagnosticsPaths& paths, const std::unordered_set<std::string>* own_sessions = nullptr);

// The groups with every text sanitised again (the log may hold lines of an
// older sanitiser, or lines nobody sanitised), cut to the record's limits and
// with the signature made anew from them; groups whose signatures now agree
// are one group.
std::vector<FailureGroup> sanitized_again(std::vector<FailureGroup> groups, const sanitize::RedactionRoots& roots);

// Creates `issues` (also when nothing qualifies) and writes
// "{tool}-{kind}-{8 hex}.md" (issue_draft_name) for every group with at least
// `min_occurrences` events; a later group whose name an earlier one of this
// call took gets the whole SHA-256 of its signature after it. Drafts of other
// names (an older release's) are left as they are. Errors: "failed to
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
