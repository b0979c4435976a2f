// GitHub issue filing: token lookup, API base check, the issue request and the filing run.
#include "diagnostics/github.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "diagnostics/report_state.hpp"
#include "http/secret_base.hpp"
#include "json/record_writer.hpp"
#include "sanitize/sanitize.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::diagnostics {
namespace {

constexpr std::uint64_t kDefaultIntervalSecs = 86400;

bool is_blank(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = util::decode_utf8(text, pos);
        if (!step.valid || !util::is_white_space(step.code_point)) return false;
        pos += step.length;
    }
    return true;
}

DiagnosticsError error(std::string message, std::string cause) { return {std::move(message), std::move(cause)}; }

}  // namespace

std::optional<std::string> github_token(const config::FileConfig& config) {
    if (const char* value = std::getenv("GITHUB_TOKEN"); value && util::is_valid_utf8(value) && !is_blank(value))
        return std::string(value);
    if (config.env) {
        auto it = config.env->find("GITHUB_TOKEN");
        if (it != config.env->end() && !is_blank(it->second)) return it->second;
    }
    return std::nullopt;
}

std::string github_api_base_from_env() {
    const char* value = std::getenv(std::string(kGithubApiBaseVariable).c_str());
    return value && *value ? std::string(value) : std::string(kGithubApiBase);
}

std::expected<void, DiagnosticsError> check_github_api_base(std::string_view base) {
    if (http::may_carry_secret(base)) return {};
    return std::unexpected(
        error(fmt::format("refusing GitHub API base {}: it must use https, or http on a loopback host", base), {}));
}

GithubClient github_client_new(std::string_view api_base, std::string repository, std::string token) {
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    return GithubClient{std::string(api_base), std::move(repository), std::move(token), http::Client()};
}

std::string github_issue_request_body(const FailureGroup& group) {
    // Only words the gate lets pass leave the machine.
    const auto posted = posted_issue(group);
    json::RecordWriter body;
    body.field("title", posted.title)
        .field("body", posted.body)
        .field("labels", std::vector<std::string>{"tool-failure", "automated", "privacy-sanitized"});
    return body.dump();
}

std::expected<void, DiagnosticsError> create_github_issue(const GithubClient& client, const FailureGroup& group,
                                                          std::chrono::milliseconds timeout) {
    const std::string url = fmt::format("{}/repos/{}/issues", client.api_base, client.repository);
    if (!http::is_valid_header_value(client.token))
        return std::unexpected(
            error("failed to create GitHub issue", "the token cannot form a header value: it holds a line break"));
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {
        {"Authorization", "Bearer " + client.token}, {"User-Agent", "orvik-cli"}, {"Content-Type", "application/json"}};
    request.body = github_issue_request_body(group);
    request.timeout = timeout;
    // A redirect would carry the Authorization header to wherever it points.
    request.follow_redirects = false;
    auto response = client.http.send(std::move(request));
    if (!response) return std::unexpected(error("failed to create GitHub issue", response.error().message));
    // Without following redirects a 3xx means nothing was created either.
    if (!response->is_success())
        return std::unexpected(
            error("GitHub issue creation failed", fmt::format("HTTP status {} for url ({})", response->status(), url)));
    // The issue exists now; nothing in the reply's body changes that.
    return {};
}

std::expected<void, DiagnosticsError> file_failure_groups(const std::vector<FailureGroup>& groups,
                                                          const DiagnosticsPaths& paths,
                                                          const config::FileConfig& config, const std::string& token,
                                                          std::string_view api_base, std::uint64_t now,
                                                          std::chrono::milliseconds budget) {
    const config::DiagnosticsGithubSection* github =
        config.diagnostics && config.diagnostics->github ? &*config.diagnostics->github : nullptr;
    std::string repository = github && github->repository ? *github->repository : std::string(kDefaultRepository);
    std::uint64_t interval = kDefaultIntervalSecs;
    if (github && github->interval_hours) {
        const std::uint64_t hours = *github->interval_hours;
        interval = hours > std::numeric_limits<std::uint64_t>::max() / 3600 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : hours * 3600;
    }
    if (auto checked = check_github_api_base(api_base); !checked) return checked;

    auto state = load_report_state(paths);
    if (!state) return std::unexpected(state.error());
    const GithubClient client = github_client_new(api_base, std::move(repository), token);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (const auto& group : groups) {
        if (!is_signature_due(*state, group.signature, now, interval)) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        if (auto filed = create_github_issue(client, group, left); !filed) {
            // What was filed stays recorded, so it is not filed twice.
            (void)save_report_state(*state, paths);
            // fwrite, not fmt::print: a failed write to stderr must not throw out of the run.
            const std::string line = sanitize::mask_configured_keys(
                fmt::format("Could not file a diagnostics issue: {}{}{}\n", filed.error().message,
                            filed.error().cause.empty() ? "" : ": ", filed.error().cause));
            std::fwrite(line.data(), 1, line.size(), stderr);
            return filed;
        }
        record_reported_signature(*state, group.signature, now);
    }
    return save_report_state(*state, paths);
}

std::uint64_t unix_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

}  // namespace orvik::diagnostics
