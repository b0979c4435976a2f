// The update check as start-up runs it: every failure ends it quietly.
#include "update/update_check.hpp"

#include "command_definition.hpp"
#include "http/client.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <vector>

namespace orvik::cli {
namespace {

// Decides whether to look for a newer release, obtains the registries' answers and words the
// notice. run_update_check goes from the switch to the cache and only then to the network. Cached
// and fetched outcomes both end in format_update_notice, which asks newer_line for each registry's
// line. Clock, cache path, addresses and timeout come in through the settings.
std::optional<std::string> newer_line(const RegistryVersionStatus& status, std::string_view label,
                                      std::string_view command) {
    const auto* newer = std::get_if<Newer>(&status);
    if (!newer) return std::nullopt;
    return fmt::format("  {}: {} (run `{}`)", label, newer->latest_version, command);
}

// Keeps a failed lookup apart from an answer that is not newer; run_update_check relies on this to
// see whether either registry answered.
RegistryVersionStatus judged(std::string_view running, const std::optional<std::string>& latest) {
    if (!latest) return Unavailable{};
    return is_newer_version(running, *latest);
}

}  // namespace

bool update_check_enabled(bool quiet, const std::optional<std::string>& value) {
    if (quiet) return false;
    // Text that is not valid UTF-8 counts as unset, and this is settled before the trimming and
    // lower-casing.
    if (!value || !util::is_valid_utf8(*value)) return true;
    const std::string word = util::ascii_lower(util::trim_white_space(*value));
    if (word.empty()) return true;
    // Other words, such as 0, off or no, leave the check on.
    return !(word == "1" || word == "on" || word == "yes" || word == "true");
}

std::optional<std::string> format_update_notice(const UpdateCheckOutcome& outcome) {
    std::vector<std::string> lines;
    if (auto line = newer_line(outcome.crates_io, "crates.io", "cargo install --force orvik-cli"))
        lines.push_back(std::move(*line));
    if (auto line = newer_line(outcome.pypi, "PyPI", "pip install -U orvik-cli")) lines.push_back(std::move(*line));
    if (lines.empty()) return std::nullopt;
    return fmt::format("orvik {} is not the latest version.\n{}", outcome.running_version, fmt::join(lines, "\n"));
}

UpdateCheckSettings default_update_check_settings() {
    UpdateCheckSettings settings;
    settings.running_version = std::string(kVersion);
    settings.cache_path = update_cache_path();
    return settings;
}

std::optional<std::string> run_update_check(bool quiet, const std::optional<std::string>& disable_value,
                                            const UpdateCheckSettings& settings) {
    if (!update_check_enabled(quiet, disable_value)) return std::nullopt;
    const std::string& running = settings.running_version;
    // A fresh cache ends the check even when it yields no notice, so no request goes out until it
    // is stale.
    if (auto cached = read_update_cache(settings.cache_path, running, settings.now()))
        return format_update_notice(*cached);

    LatestVersions latest;
    try {
        const http::Client client;
        latest = fetch_latest_versions(client, settings.bases, settings.timeout);
    } catch (const std::exception&) {
        // The client could not be set up: the check ends without a word.
        return std::nullopt;
    }
    const UpdateCheckOutcome outcome{judged(running, latest.crates_io), judged(running, latest.pypi), running};
    const bool none_answered =
        std::holds_alternative<Unavailable>(outcome.crates_io) && std::holds_alternative<Unavailable>(outcome.pypi);
    // When neither registry answered, nothing is stored and the next start asks again. One answer
    // is enough to write, with the other registry stored as unavailable. The clock is read anew,
    // so the stamp marks the end of the lookups, and a failed write does not hold back the notice.
    if (!none_answered) (void)write_update_cache(settings.cache_path, outcome, settings.now());
    return format_update_notice(outcome);
}

}  // namespace orvik::cli
