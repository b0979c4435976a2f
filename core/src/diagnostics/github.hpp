// Filing failure groups as GitHub issues: the token, the client, the request and the filing run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/file_config.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/failure_log.hpp"
#include "diagnostics/issue_text.hpp"
#include "http/client.hpp"

namespace orvik::diagnostics {

inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
// When set and not empty, replaces the API base of the binary (tests point it
// at a loopback server). It carries the token, so only https or a loopback
// host is accepted.
inline constexpr std::string_view kGithubApiBaseVariable = "ORVIK_GITHUB_API_BASE";
inline constexpr std::string_view kDefaultRepository = "norrand/orvik-agent";

// GITHUB_TOKEN from this process's environment when not blank, else from the
// configuration's env table when not blank; used exactly as written.
std::optional<std::string> github_token(const config::FileConfig& config);

// ORVIK_GITHUB_API_BASE when set and not empty, else the public API.
std::string github_api_base_from_env();
// Refuses a base that would send the token in the clear or to a user-info
// address: "refusing GitHub API base {base}: it must use https, or http on a loopback host".
std::expected<void, DiagnosticsError> check_github_api_base(std::string_view base);

// One client per filing run, reused for every request.
struct GithubClient {
    std::string api_base;  // without trailing '/'
    std::string repository;
    std::string token;
    http::Client http;
};

GithubClient github_client_new(std::string_view api_base, std::string repository, std::string token);

// The request body: {"title", "body", "labels"} in that order, compact; the
// title and body are posted_issue's.
std::string github_issue_request_body(const FailureGroup& group);

// The whole filing run's time; what it leaves is filed by a later run.
inline constexpr std::chrono::milliseconds kFilingBudget{30'000};

// POSTs the issue (`timeout` at most, no redirect followed). Any 2xx reply
// counts as filed, whatever its body. Errors: "failed to create GitHub issue"
// (transport, time-out), "GitHub issue creation failed" (a status other than 2xx).
std::expected<void, DiagnosticsError> create_github_issue(const GithubClient& client, const FailureGroup& group,
                                                          std::chrono::milliseconds timeout = kFilingBudget);

// The filing branch of the pass: files the due groups in order within
// `budget`, recording each signature at `now` as soon as its issue is filed,
// and saves the state at the end, after a failed request too (which ends the
// run and is one line on stderr).
std::expected<void, DiagnosticsError> file_failure_groups(const std::vector<FailureGroup>& groups,
                                                          const DiagnosticsPaths& paths,
                                                          const config::FileConfig& config, const std::string& token,
                                                          std::string_view api_base, std::uint64_t now,
                                                          std::chrono::milliseconds budget = kFilingBudget);

// Now in whole seconds since the epoch; 0 before it.
std::uint64_t unix_now_secs();

}  // namespace orvik::diagnostics
