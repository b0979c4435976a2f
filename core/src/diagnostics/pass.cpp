// The diagnostics pass: grouping the logged failures, the threshold, and the choice between drafts and filing.
#include "diagnostics/pass.hpp"

#include <fmt/format.h>

#include <map>

#include "diagnostics/own_sessions.hpp"
#include "trace/trace.hpp"
#include "util/ascii.hpp"
#include "util/lines.hpp"
#include "util/owned_dir.hpp"
#include "util/sha256.hpp"

namespace orvik::diagnostics {
namespace {

// Reads the tool-failure log, folds its lines into groups by signature, and turns the groups that
// occurred often enough into local drafts or filed issues. process_diagnostics is the entry point
// and reduces any error to a warning. Under it, run_pass decides first whether a token may be
// used, because that decides which log lines count. It then loads the groups, sanitises and merges
// them again, applies the threshold, and either files or writes drafts, not both. The settings
// given to it should have gone through with_user_filing_settings first, which takes the filing
// section and token from the user's own file.
constexpr std::string_view kPassTarget = "orvik_cli::runtime";
constexpr std::string_view kDiagnosticsTarget = "orvik_cli::diagnostics";
// Rotation keeps each log near kRotateBytes; anything far larger is not ours.
constexpr std::uint64_t kLogReadLimit = 64ull * 1024 * 1024;

// The first event of a signature supplies the texts, exit code and kind; later ones only raise the
// count and widen the time range. Min and max are used because log order need not be time order:
// times 200, 150, 300 give first seen 150 and last seen 300.
void add_event(std::map<std::string, FailureGroup>& groups, ToolFailureEvent event) {
    auto it = groups.find(event.signature);
    if (it != groups.end()) {
        FailureGroup& g = it->second;
        ++g.occurrences;
        g.first_seen = std::min(g.first_seen, event.timestamp_unix_secs);
        g.last_seen = std::max(g.last_seen, event.timestamp_unix_secs);
        return;
    }
    FailureGroup g{event.signature,
                   std::move(event.tool_name),
                   std::move(event.argument_summary),
                   std::move(event.error_summary),
                   event.exit_code,
                   1,
                   event.timestamp_unix_secs,
                   event.timestamp_unix_secs,
                   event.failure_kind};
    // The key is a copy of its own because `g`, signature included, is moved into the map in the
    // same call.
    std::string key = g.signature;
    groups.emplace(std::move(key), std::move(g));
}

std::uint64_t threshold_of(const config::FileConfig& config) {
    if (config.diagnostics && config.diagnostics->github && config.diagnostics->github->min_occurrences)
        return *config.diagnostics->github->min_occurrences;
    return kDefaultMinOccurrences;
}

bool filing_enabled(const config::FileConfig& config) {
    return config.diagnostics && config.diagnostics->github && config.diagnostics->github->enabled == true;
}

// A text of a group sanitised again and cut to `limit`, keeping the mark of an earlier cut.
std::string again(std::string_view text, const sanitize::RedactionRoots& roots, std::size_t limit) {
    // The mark is taken off before sanitising, so that it is neither treated as recorded text nor
    // counted against the limit. It is put back unless the new cut already added one, so a
    // shortened text still shows that it was shortened and never ends in two marks.
    constexpr std::string_view kMark = "<truncated>";
    const bool cut = text.ends_with(kMark);
    if (cut) text.remove_suffix(kMark.size());
    std::string out = sanitize::truncate_with_marker(sanitize::sanitize_text(text, roots), limit);
    if (cut && !out.ends_with(kMark)) out += kMark;
    return out;
}

std::expected<void, DiagnosticsError> run_pass(const DiagnosticsPaths& paths, const config::FileConfig& config,
                                               const PassSettings& settings) {
    // A repository's own project may hold a log of its making: filing needs a
    // trusted project and lines this installation wrote.
    const bool filing = filing_enabled(config) && settings.may_file;
    // The token is looked up only when filing is allowed. From here on, a present token means
    // "file" and an absent one means "write drafts".
    const auto token = filing ? github_token(config) : std::nullopt;
    std::unordered_set<std::string> own;
    // Without a session list `own` stays empty, and since the filter is still passed on below, no
    // line counts and nothing is filed.
    if (token && settings.own_sessions) own = load_own_sessions(*settings.own_sessions);
    // Drafts stay local, so they take a null filter and count the lines of every session.
    auto groups = load_failure_events(paths, token ? &own : nullptr);
    if (!groups) return std::unexpected(groups.error());
    const auto roots =
        sanitize::RedactionRoots::for_context(settings.project_root.value_or(std::filesystem::path()), {}, settings.secrets);
    const std::uint64_t threshold = threshold_of(config);
    std::vector<FailureGroup> qualifying;
    // The threshold is applied after merging. With a threshold of 3, two groups of 2 and 1
    // occurrences that become the same text count as 3 and qualify; filtering first would lose
    // both.
    for (auto& group : sanitized_again(std::move(*groups), roots))
        if (group.occurrences >= threshold) qualifying.push_back(std::move(group));

    if (token)
        return file_failure_groups(qualifying, paths, config, *token, settings.github_api_base,
                                   settings.now ? *settings.now : unix_now_secs(), settings.filing_budget);
    if (auto written = write_issue_drafts(paths, qualifying, threshold); !written) return written;
    // Reached only when filing was wanted but no token was found; the drafts have been written by
    // then.
    if (filing)
        trace::warn(kDiagnosticsTarget, "diagnostics GitHub reporting enabled but GITHUB_TOKEN is not configured");
    return {};
}

}  // namespace

PassSettings PassSettings::from_env() {
    PassSettings settings;
    settings.github_api_base = github_api_base_from_env();
    settings.own_sessions = own_sessions_path();
    return settings;
}

// Sanitises recorded texts with the current roots and secrets, which may catch more than those in
// use when the line was logged. Groups that differed only in a part now replaced get the same
// signature and are added together. The result is in signature order.
std::vector<FailureGroup> sanitized_again(std::vector<FailureGroup> groups, const sanitize::RedactionRoots& roots) {
    std::map<std::string, FailureGroup> merged;
    for (auto& g : groups) {
        g.tool_name = again(g.tool_name, roots, kSummaryLimit);
        g.argument_summary = again(g.argument_summary, roots, kSummaryLimit);
        g.error_summary = again(g.error_summary, roots, kErrorSummaryLimit);
        // Must follow the three texts above, as it is built from them; the old signature could
        // still hold what was just removed.
        g.signature = failure_signature(g.tool_name, g.failure_kind, g.exit_code, g.argument_summary, g.error_summary);
        // `g` is copied, not moved, because its counts and times are still needed below when the
        // signature is already there.
        auto [it, fresh] = merged.try_emplace(g.signature, g);
        if (fresh) continue;
        it->second.occurrences += g.occurrences;
        it->second.first_seen = std::min(it->second.first_seen, g.first_seen);
        it->second.last_seen = std::max(it->second.last_seen, g.last_seen);
    }
    std::vector<FailureGroup> out;
    out.reserve(merged.size());
    for (auto& [signature, group] : merged) out.push_back(std::move(group));
    return out;
}

// A null `own_sessions` counts every session, while an empty set counts none. A missing folder or
// log gives no groups, but one that exists and cannot be read is an error for the whole load.
std::expected<std::vector<FailureGroup>, DiagnosticsError> load_failure_events(
    const DiagnosticsPaths& paths, const std::unordered_set<std::string>* own_sessions) {
    auto read_error = [&](std::string cause) {
        return std::unexpected(
            DiagnosticsError{fmt::format("failed to read diagnostics events: {}", paths.log_path.string()), cause});
    };
    auto dir = paths.open_existing_dir();
    if (!dir) return read_error(dir.error());
    std::map<std::string, FailureGroup> groups;
    if (!*dir) return std::vector<FailureGroup>{};

    std::uint64_t skipped = 0;
    // The previous log first: log order decides which event's texts a group keeps.
    for (std::string_view name : {kPreviousLogName, kLogName}) {
        auto bytes = util::read_regular_file_at((*dir)->get(), name, kLogReadLimit);
        if (!bytes) return read_error(bytes.error());
        if (!*bytes) continue;
        util::for_each_line(**bytes, [&](std::string_view line) {
            if (util::is_ascii_blank(line)) return;
            auto event = parse_failure_event_line(line);
            if (!event) {
                ++skipped;
                return;
            }
            if (own_sessions && !own_sessions->contains(event->session_id)) return;
            add_event(groups, std::move(*event));
        });
    }
    // A torn or damaged line costs only itself: the others still count.
    if (skipped > 0)
        trace::warn(kDiagnosticsTarget, "skipped unreadable lines of the tool-failure log",
                    {{"count", skipped}, {"path", paths.log_path.string()}});

    std::vector<FailureGroup> out;
    out.reserve(groups.size());
    for (auto& [signature, group] : groups) out.push_back(std::move(group));
    return out;
}

std::expected<void, DiagnosticsError> write_issue_drafts(const DiagnosticsPaths& paths,
                                                         const std::vector<FailureGroup>& groups,
                                                         std::uint64_t min_occurrences) {
    const auto folder = paths.dir / "issues";
    auto dir = paths.open_dir(true, "issues");
    if (!dir)
        return std::unexpected(
            DiagnosticsError{fmt::format("failed to create issue draft directory: {}", folder.string()), dir.error()});
    std::unordered_set<std::string> taken;
    for (const auto& group : groups) {
        if (group.occurrences < min_occurrences) continue;
        // Two signatures sharing 8 hex digits of their hash are told apart by all of them.
        std::string name = issue_draft_name(group);
        // The set compares whole names, so equal hash digits clash only under the same tool and
        // kind.
        if (!taken.insert(name).second) {
            util::Sha256 hash;
            hash.update(group.signature);
            // Cuts the three characters of ".md", then adds '-', all 64 hex digits and the ending
            // again. The first group of a clash keeps the short name.
            name = name.substr(0, name.size() - 3) + "-" + hash.finish_hex() + ".md";
        }
        const std::string text = format_issue_markdown(group);
        // A draft that already says this is left alone: no rewrite, no sync.
        if (auto old = util::read_regular_file_at(dir->get(), name, text.size()); old && *old && **old == text)
            continue;
        if (auto written = util::write_file_atomically_at(dir->get(), name, text); !written)
            return std::unexpected(DiagnosticsError{
                fmt::format("failed to write issue draft: {}", (folder / name).string()), written.error()});
    }
    return {};
}

// Returns nothing on purpose: a failed pass ends as a warning and does not stop the caller.
// Without paths there is nothing to do.
void process_diagnostics(const std::optional<DiagnosticsPaths>& paths, const config::FileConfig& config,
                         const PassSettings& settings) {
    if (!paths) return;
    if (auto done = run_pass(*paths, config, settings); !done)
        trace::warn(kPassTarget, fmt::format("failed to process diagnostics: {}", done.error().message));
}

// Keeps a project's configuration from turning on filing or choosing its token. The whole github
// section comes from the user's file, so the user's threshold applies too, and a section set only
// by the project is dropped.
config::FileConfig with_user_filing_settings(config::FileConfig merged, const std::optional<config::FileConfig>& user) {
    const config::DiagnosticsSection* own = user && user->diagnostics ? &*user->diagnostics : nullptr;
    // Without a merged section the user's file has none either.
    if (merged.diagnostics) merged.diagnostics->github = own ? own->github : std::nullopt;

    std::optional<std::string> token;
    if (user && user->env)
        if (auto it = user->env->find("GITHUB_TOKEN"); it != user->env->end()) token = it->second;
    if (merged.env) {
        // Erased first because emplace does not replace an existing key, and because a project's
        // token must go even when the user has none. Other variables in the merged environment
        // stay.
        merged.env->erase("GITHUB_TOKEN");
        if (token) merged.env->emplace("GITHUB_TOKEN", *token);
    } else if (token) {
        merged.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", *token}};
    }
    return merged;
}

}  // namespace orvik::diagnostics
