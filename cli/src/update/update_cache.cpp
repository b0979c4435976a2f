// Reading and writing update-check.json; every malformed or stale file reads as absent.
#include "update/update_cache.hpp"

#include "json/strict_reader.hpp"
#include "places/layout.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/read_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace orvik::cli {

namespace {

// Keeps the last registry answers in a small JSON file, so a start within a day of the check can
// do without the network. Writing stores a time stamp and one entry per registry; reading checks
// shape and age and rebuilds the outcome. The file holds the version a registry reported but no
// verdict, so reading judges it anew against the running program. A malformed or outdated file
// gives nullopt, the same as having none.
constexpr std::uint64_t kFreshSeconds = 86399;
// Far more than the few lines the check writes.
constexpr std::uint64_t kMaxUpdateCacheBytes = 64 * 1024;

// An empty result means a malformed entry and voids the whole cache, whereas Unavailable is a
// valid entry for a registry that gave no answer. Members other than the two looked up are
// ignored.
std::optional<RegistryVersionStatus> read_registry(const nlohmann::json& entry, std::string_view running) {
    if (!entry.is_object()) return std::nullopt;
    const auto status = entry.find("status");
    if (status == entry.end() || !status->is_string()) return std::nullopt;
    if (*status == "unavailable") return Unavailable{};
    if (*status != "available") return std::nullopt;
    const auto latest = entry.find("latest_version");
    if (latest == entry.end() || !latest->is_string()) return std::nullopt;
    return is_newer_version(running, latest->get<std::string>());
}

nlohmann::ordered_json write_registry(const RegistryVersionStatus& status) {
    // ordered_json keeps insertion order, so the order of the assignments below is the order in
    // the file.
    nlohmann::ordered_json entry;
    if (const auto* newer = std::get_if<Newer>(&status)) {
        entry["status"] = "available";
        entry["latest_version"] = newer->latest_version;
    } else if (const auto* not_newer = std::get_if<NotNewer>(&status)) {
        entry["status"] = "available";
        entry["latest_version"] = not_newer->latest_version;
    } else {
        entry["status"] = "unavailable";
    }
    return entry;
}

// A clock set before 1970 gives 0, because the reader accepts only unsigned stamps and a plain
// cast would make a huge number of a negative count.
std::uint64_t unix_seconds(Clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_fresh(std::uint64_t checked_at, Clock::time_point now) {
    using std::chrono::seconds;
    // A stamp beyond what the clock can hold is stale, not an overflow.
    const auto max_secs = std::chrono::duration_cast<seconds>(Clock::duration::max()).count();
    // Has to come before the conversion below, which scales the seconds to the clock's own tick.
    // With a nanosecond tick the limit is about 9.2 billion seconds.
    if (checked_at > static_cast<std::uint64_t>(max_secs)) return false;
    const Clock::time_point stamp{seconds(static_cast<seconds::rep>(checked_at))};
    // A stamp from the future, as after the clock was set back, is stale; otherwise it would count
    // as fresh until the clock caught up.
    if (now < stamp) return false;
    const auto elapsed = std::chrono::duration_cast<seconds>(now - stamp).count();
    // The cast above drops the fraction, so an age of 86399.999 seconds still passes, while 86400,
    // a full day, does not.
    return static_cast<std::uint64_t>(elapsed) <= kFreshSeconds;
}

}  // namespace

std::optional<std::filesystem::path> update_cache_path() {
    auto base = platform::local_data_dir();
    if (!base) return std::nullopt;
    return *base / places::kUserFolderName / "update-check.json";
}

std::optional<UpdateCheckOutcome> parse_update_cache(std::string_view text, std::string_view running,
                                                     Clock::time_point now) {
    // A repeated key fails the parse, so neither of its two values can win.
    const auto value = json::parse_strict(text, {.reject_duplicate_keys = true});
    if (!value || !value->is_object()) return std::nullopt;
    const auto stamp = value->find("checked_at_unix_secs");
    // Refuses negative, fractional and non-numeric stamps before the value is read as an unsigned
    // integer.
    if (stamp == value->end() || !stamp->is_number_unsigned()) return std::nullopt;
    const auto crates = value->find("crates_io");
    const auto pypi = value->find("pypi");
    if (crates == value->end() || pypi == value->end()) return std::nullopt;
    auto crates_status = read_registry(*crates, running);
    auto pypi_status = read_registry(*pypi, running);
    if (!crates_status || !pypi_status) return std::nullopt;
    if (!is_fresh(stamp->get<std::uint64_t>(), now)) return std::nullopt;
    return UpdateCheckOutcome{std::move(*crates_status), std::move(*pypi_status), std::string(running)};
}

std::optional<UpdateCheckOutcome> read_update_cache(const std::optional<std::filesystem::path>& path,
                                                    std::string_view running, Clock::time_point now) {
    if (!path) return std::nullopt;
    auto text = util::read_regular_file(*path, kMaxUpdateCacheBytes);
    // The result can be empty on two levels, and either one means there is no cache to use.
    if (!text || !*text) return std::nullopt;
    return parse_update_cache(**text, running, now);
}

std::string serialize_update_cache(const UpdateCheckOutcome& outcome, Clock::time_point now) {
    nlohmann::ordered_json file;
    file["checked_at_unix_secs"] = unix_seconds(now);
    file["crates_io"] = write_registry(outcome.crates_io);
    file["pypi"] = write_registry(outcome.pypi);
    // With the replace handler, a version text that is not valid UTF-8 gets replacement
    // characters; the default handler would throw.
    return file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_update_cache(const std::optional<std::filesystem::path>& path,
                                                    const UpdateCheckOutcome& outcome, Clock::time_point now) {
    if (!path) return std::unexpected("could not determine update check cache path");
    std::error_code ec;
    // Folders that already exist are no error here, and the error_code form hands a failure to the
    // caller as text, not as an exception.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("creating {}: {}", path->parent_path().string(), ec.message()));
    return util::write_file_atomically(*path, serialize_update_cache(outcome, now));
}

}  // namespace orvik::cli
