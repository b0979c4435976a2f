// The tool-failure log: the diagnostics folder and the recorder that appends one JSON line per failed call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/file_config.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/failure_event.hpp"
#include "executor/failure.hpp"
#include "util/unique_fd.hpp"

namespace orvik::diagnostics {

inline constexpr std::string_view kLogName = "tool-failures.jsonl";
// The log before its last rotation; the pass reads it before the current one.
inline constexpr std::string_view kPreviousLogName = "tool-failures.jsonl.1";
// A log that would grow past this size is rotated first, so neither file
// grows without bound and the pass reads at most about twice this.
inline constexpr std::uint64_t kRotateBytes = 10 * 1024 * 1024;

// Where the diagnostics files live: `dir` is `base` joined with `relative`,
// and every file in it is reached from `base` down without following a link
// (so a cloned `.orvik -> elsewhere` cannot redirect what we write).
struct DiagnosticsPaths {
    std::filesystem::path dir;
    std::filesystem::path log_path;
    std::filesystem::path base;
    std::filesystem::path relative;

    // `dir` (or `sub` below it), created with its missing parents when `create` is set.
    std::expected<util::UniqueFd, std::string> open_dir(bool create, const std::filesystem::path& sub = {}) const;
    // `dir` for reading: nullopt when it does not exist.
    std::expected<std::optional<util::UniqueFd>, std::string> open_existing_dir() const;
    bool operator==(const DiagnosticsPaths&) const = default;
};

// `.orvik/diagnostics` in the project root; without one, `orvik/diagnostics`
// in the per-user data folder, else "could not determine data directory".
std::expected<DiagnosticsPaths, DiagnosticsError> diagnostics_dir(
    const std::optional<std::filesystem::path>& project_root);

// The recorder the agent configuration holds. Each record builds the
// sanitised event, then appends its line with one write(2) on an O_APPEND
// descriptor (so lines of two processes never interleave), holding a mutex
// so the calls of one process go one after another. Opens and closes the log
// for every record; recreates a removed folder.
class ToolFailureLog final : public executor::ToolFailureRecorder {
public:
    ToolFailureLog(DiagnosticsPaths paths, std::vector<std::string> secrets, std::uint64_t rotate_bytes = kRotateBytes);

    // Errors are Config errors holding the system's reason.
    Result<void> record(executor::ToolFailureEvent failure) override;
    // Appends a record that is already built.
    Result<void> append(const ToolFailureEvent& event);
    // A value to redact from every later record (the API key once resolved).
    void add_secret(std::string value);
    // Where the session of every appended record is noted as ours (see
    // own_sessions.hpp); without it nothing is noted.
    void note_sessions_in(std::filesystem::path own_sessions);

    const DiagnosticsPaths& paths() const { return paths_; }

private:
    DiagnosticsPaths paths_;
    std::uint64_t rotate_bytes_;
    std::mutex mutex_;
    std::vector<std::string> secrets_;
    std::optional<std::filesystem::path> own_sessions_;
    std::unordered_set<std::string> noted_;
};

// Installs the log as the failure recorder unless the configuration's
// `diagnostics.enabled` is false (then it empties the slot and returns
// nothing). `secrets` are redacted from every record; the sessions of the
// records are noted in own_sessions_path(). Errors: "could not
// determine data directory", "failed to create diagnostics directory: {dir}".
std::expected<std::optional<DiagnosticsPaths>, DiagnosticsError> open_tool_failure_log(
    std::shared_ptr<executor::ToolFailureRecorder>& recorder, const config::FileConfig& config,
    const std::optional<std::filesystem::path>& project_root, std::vector<std::string> secrets = {});

}  // namespace orvik::diagnostics
