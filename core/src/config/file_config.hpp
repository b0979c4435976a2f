// The configuration file's content: every key optional, sections absent or present.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::config {

enum class DefaultShell : std::uint8_t { Bash, PowerShell };
enum class TuiDensity : std::uint8_t { Compact, Default, Spacious };

// The file's spelling of each enumerator ("bash", "spacious", ...).
std::string_view to_string(DefaultShell shell);
std::string_view to_string(TuiDensity density);

struct ModelsSection {
    std::optional<std::string> thinking{};
    std::optional<std::string> fast{};
    bool operator==(const ModelsSection&) const = default;
};

// The browser's own cap on its sessions; a project's file may only go below the person's.
inline constexpr std::uint64_t kDefaultBrowserSessionLimit = 4;

// The provider's wait for a first data event; a project's file may only go above the person's.
inline constexpr std::uint64_t kDefaultProviderWaitLimitSecs = 900;
inline constexpr std::uint64_t kMinProviderWaitLimitSecs = 10;

struct AgentSection {
    std::optional<std::string> model{};
    std::optional<std::string> provider{};
    std::optional<std::uint64_t> max_iterations{};
    std::optional<ModelsSection> models{};  // the setup writes it; nothing reads it yet
    std::optional<DefaultShell> default_shell{};
    // The data size (RLIMIT_DATA) a confined command may take, in MiB; unset: the sandbox's default.
    std::optional<std::uint64_t> sandbox_data_limit_mb{};
    // Browser sessions one orvik process runs at once; unset: kDefaultBrowserSessionLimit.
    std::optional<std::uint64_t> browser_session_limit{};
    // How long a model request may go with no data at all, in seconds; unset:
    // kDefaultProviderWaitLimitSecs. Below kMinProviderWaitLimitSecs no call could succeed.
    std::optional<std::uint64_t> provider_wait_limit_secs{};
    // No key: the file provider_wait_limit_secs was read from, for the time-out it ends in.
    std::optional<std::string> provider_wait_limit_file{};
    bool operator==(const AgentSection&) const = default;
};

struct ApprovalSection {
    std::optional<std::string> default_policy{};
    // Tool name to policy name.
    std::optional<std::map<std::string, std::string>> policies{};
    bool operator==(const ApprovalSection&) const = default;
};

// Prices per million tokens; an unset price keeps the built-in one.
struct BillingModelPricing {
    std::optional<double> input_cache_hit_per_million{};
    std::optional<double> input_cache_miss_per_million{};
    std::optional<double> output_per_million{};
    bool operator==(const BillingModelPricing&) const = default;
};

struct BillingSection {
    std::optional<std::map<std::string, BillingModelPricing>> models{};
    bool operator==(const BillingSection&) const = default;
};

struct DiagnosticsGithubSection {
    std::optional<bool> enabled{};
    std::optional<std::string> repository{};
    std::optional<std::uint64_t> interval_hours{};
    std::optional<std::uint64_t> min_occurrences{};
    bool operator==(const DiagnosticsGithubSection&) const = default;
};

struct DiagnosticsSection {
    std::optional<bool> enabled{};
    std::optional<std::uint64_t> retention_days{};  // read, merged and written; nothing acts on it yet
    std::optional<DiagnosticsGithubSection> github{};
    bool operator==(const DiagnosticsSection&) const = default;
};

struct TuiSection {
    std::optional<TuiDensity> density{};  // read, merged and written; nothing acts on it yet
    bool operator==(const TuiSection&) const = default;
};

// One configuration file, or the merge of the user and project files. The
// maps are ordered so that a written file comes out the same on every run.
struct FileConfig {
    std::optional<AgentSection> agent{};
    std::optional<ApprovalSection> approval{};
    std::optional<BillingSection> billing{};
    std::optional<DiagnosticsSection> diagnostics{};
    std::optional<TuiSection> tui{};
    std::optional<std::map<std::string, std::string>> env{};
    std::optional<bool> auto_mode{};  // read, merged and written; nothing acts on it yet
    bool operator==(const FileConfig&) const = default;
};

}  // namespace orvik::config
