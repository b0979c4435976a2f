// The project-trust gate: what asks for trust, the recorded answers, the prompt and the decision.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trust/project_trust.hpp"

namespace orvik::trust {

// Asks the person at the console once; true means trust. Only given when
// there is a terminal to ask on.
class TrustPrompt {
public:
    virtual ~TrustPrompt() = default;
    // `note` ("" or whole lines) is shown before the question: why it is asked again.
    virtual bool ask(const std::filesystem::path& root, std::span<const TrustSubject> subjects,
                     std::string_view note) = 0;
};

// Start-up fills `subjects` from every subsystem (the configuration file, the
// git configuration, MCP servers, plugins), then calls decide() once.
struct TrustRequest {
    std::filesystem::path project_root;  // canonical
    std::vector<TrustSubject> subjects;
    // What git runs with when the project stays untrusted (review_state of its GitConfigReview).
    GitReviewState git;
    // Keeps an untrusted project's git answers current; nullptr: they stay as above.
    std::shared_ptr<GitReviewWatch> git_watch;
    // ORVIK_TRUST_PROJECT=1.
    bool trusted_by_environment = false;
    // Where the answers are kept; nullopt: nothing is read or written.
    std::optional<std::filesystem::path> record_path;
    // The digest cache (DigestCache); nullopt: digests are computed afresh.
    std::optional<std::filesystem::path> digest_cache_path;
    // Nullptr without a terminal: then only a recorded trust or the environment counts.
    TrustPrompt* prompt = nullptr;
};

struct TrustOutcome {
    ProjectTrustPtr trust;
    // The stderr line when something was ignored ("" otherwise).
    std::string notice;
};

// The answer for the project. Nothing asks: untrusted but nothing ignored and
// nothing prompted. A recorded trust counts while every file that asked, and
// every program file the subjects list, and the text of each entry not pinned
// to files, still hashes the same; a "y" at the
// prompt is recorded. A record written before it covered programs asks again
// (with a line saying why); without a prompt the notice says why as well.
TrustOutcome decide(const TrustRequest& request);

// `$XDG_DATA_HOME/orvik/trusted-projects.json`; nullopt when no data folder is known.
std::optional<std::filesystem::path> default_record_path();

class DigestCache;
// SHA-256 (hex) over the sorted, de-duplicated files of `subjects` by real
// path (links followed): each path and its content's digest (or a marker when
// it is missing or not a regular file), then each subject's unpinned texts.
std::string fingerprint(std::span<const TrustSubject> subjects, DigestCache& cache);
std::string fingerprint(std::span<const TrustSubject> subjects);

enum class RecordState { None, Matches, Differs, Predates };
// How the record at `record_path` stands for `root` with `digest`: no entry, the
// same digest, another one, or an entry from before programs were covered.
RecordState recorded_state(const std::filesystem::path& record_path, const std::filesystem::path& root,
                           const std::string& digest);
// Adds or replaces the entry for `root`, writing the whole record atomically.
std::expected<void, std::string> record_trust(const std::filesystem::path& record_path,
                                              const std::filesystem::path& root, const std::string& digest);

// A description as the approval prompt shows outside text (control characters
// and bidirectional overrides and isolates escaped), line breaks and tabs
// escaped too: safe to print on a terminal as one line.
std::string printable(std::string_view text);

}  // namespace orvik::trust
