// Tests of the whole update check against a loopback registry server and a fixed clock.
#include "update/update_check.hpp"

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvik::cli {
namespace {

using test::LoopbackServer;
using test::ScriptedResponse;

// A whole number of seconds, so the cache-age checks at 86399 and 86400 seconds land exactly on
// either side of the limit.
const Clock::time_point kCheckNow{std::chrono::seconds(1'700'000'000)};

// The first argument is the quiet flag and wins over any value: even "0", which alone leaves the
// check on, cannot turn it back on.
TEST(UpdateCheckSwitch, QuietOrATrueValueTurnsItOff) {
    EXPECT_FALSE(update_check_enabled(true, std::nullopt));
    EXPECT_FALSE(update_check_enabled(true, "0"));
    // Letter case and surrounding blanks are ignored, including the non-ASCII no-break and
    // ideographic spaces.
    for (const char* off : {"1", "true", "  TRUE\t", "Yes", "on", "\u00a0yes\u3000"})
        EXPECT_FALSE(update_check_enabled(false, std::string(off))) << off;
    // Anything outside the accepted words leaves the check on, so an empty or blank value counts
    // as unset, and "y es" shows that inner blanks are not removed.
    for (const char* on : {"0", "false", "no", "off", "", "   ", "2", "y es"})
        EXPECT_TRUE(update_check_enabled(false, std::string(on))) << on;
    EXPECT_TRUE(update_check_enabled(false, std::nullopt));
    // The stray byte 0xff makes the text invalid UTF-8; such a value must neither throw nor match
    // "yes".
    EXPECT_TRUE(update_check_enabled(false, std::string("yes\xff")));
}

// Only a Newer status earns a line, and its version is printed as the registry spelled it, so
// "v0.2.0" keeps its v. With no Newer status there is no headline either, just nullopt.
TEST(UpdateCheckNotice, ListsTheRegistriesWithNewerReleases) {
    EXPECT_EQ(format_update_notice({Newer{"v0.2.0"}, Newer{"0.3.0"}, "0.1.2"}),
              "orvik 0.1.2 is not the latest version.\n"
              "  crates.io: v0.2.0 (run `cargo install --force orvik-cli`)\n"
              "  PyPI: 0.3.0 (run `pip install -U orvik-cli`)");
    EXPECT_EQ(format_update_notice({Unavailable{}, Newer{"0.3.0"}, "0.1.2"}),
              "orvik 0.1.2 is not the latest version.\n  PyPI: 0.3.0 (run `pip install -U orvik-cli`)");
    EXPECT_EQ(format_update_notice({NotNewer{"0.1.2"}, Unavailable{}, "0.1.2"}), std::nullopt);
}

TEST(RegistryReplies, ReadOnlyTheVersionMember) {
    EXPECT_EQ(parse_source_registry_reply(R"({"crate": {"max_version": "0.2.0", "id": "orvik-cli"}, "x": 1})"),
              "0.2.0");
    EXPECT_EQ(parse_package_index_reply(R"({"info": {"version": "1.0.0"}, "releases": {}})"), "1.0.0");
    // A missing member, a wrong type at either level, text that is no JSON and a root that is no
    // object must all give an empty result instead of an exception. The number 2 is not converted
    // to text.
    for (const char* bad : {R"({"crate": {"max_version": null}})", R"({"crate": {}})", R"({"crate": "0.2.0"})",
                            R"({"crate": {"max_version": 2}})", "not json", "[]"})
        EXPECT_FALSE(parse_source_registry_reply(bad)) << bad;
    EXPECT_FALSE(parse_package_index_reply(R"({"info": {"version": null}})"));
}

// Gives each test its own directory and two loopback registries, so no cache file or request count
// carries over. Tests script the servers with answer(), run the check with settings(), then look
// at lookups() and the cache file.
class UpdateCheck : public testing::Test {
protected:
    UpdateCheckSettings settings() const {
        UpdateCheckSettings s;
        s.running_version = "0.1.2";
        s.cache_path = cache_;
        s.bases = {crates_.base_url(), pypi_.base_url()};
        // Reads now_ through the fixture at call time, so a test can move the time even after the
        // settings are built. The settings must not outlive the fixture.
        s.now = [this] { return now_; };
        return s;
    }

    void answer(LoopbackServer& server, ScriptedResponse response) {
        // The handler holds its own copy of the response and gives it to every request, so
        // repeated checks get the same answer.
        server.set_handler([response](const test::RecordedRequest&) { return response; });
    }

    // A check that really asks adds two, one for each registry; a check served from the cache adds
    // none.
    std::size_t lookups() const { return crates_.request_count() + pypi_.request_count(); }

    test::TempDir dir_;
    // Must be declared after dir_, whose path its initializer uses. Nothing in the fixture creates
    // the "orvik" directory, so the check has to make it before its first write.
    std::filesystem::path cache_ = dir_.path() / "orvik" / "update-check.json";
    LoopbackServer crates_;
    LoopbackServer pypi_;
    Clock::time_point now_ = kCheckNow;
};

TEST_F(UpdateCheck, AsksBothRegistriesAndCachesTheirAnswers) {
    answer(crates_, ScriptedResponse::json(200, {{"crate", {{"max_version", "v0.2.0"}}}}));
    answer(pypi_, ScriptedResponse::json(200, {{"info", {{"version", "0.3.0"}}}}));
    EXPECT_EQ(run_update_check(false, std::nullopt, settings()),
              "orvik 0.1.2 is not the latest version.\n"
              "  crates.io: v0.2.0 (run `cargo install --force orvik-cli`)\n"
              "  PyPI: 0.3.0 (run `pip install -U orvik-cli`)");
    ASSERT_EQ(crates_.request_count(), 1u);
    const auto request = crates_.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/crates/orvik-cli");
    EXPECT_EQ(request.header("User-Agent"), "orvik/0.1.2");
    EXPECT_EQ(pypi_.requests().front().target, "/pypi/orvik-cli/json");
    EXPECT_EQ(pypi_.requests().front().header("User-Agent"), "orvik/0.1.2");
    // Reads the file back with the version and time it was written under; the versions are stored
    // as reported, v included.
    EXPECT_EQ(read_update_cache(cache_, "0.1.2", kCheckNow),
              (UpdateCheckOutcome{Newer{"v0.2.0"}, Newer{"0.3.0"}, "0.1.2"}));

    // A day less one second later the cache answers; a second after that the registries do.
    now_ = kCheckNow + std::chrono::seconds(86399);
    EXPECT_TRUE(run_update_check(false, std::nullopt, settings()));
    // Still the two requests of the first run, yet the notice appears again, so it was rebuilt
    // from the cached outcome.
    EXPECT_EQ(lookups(), 2u);
    now_ = kCheckNow + std::chrono::seconds(86400);
    EXPECT_TRUE(run_update_check(false, std::nullopt, settings()));
    // Two more requests make four: an age of exactly 86400 seconds already counts as expired.
    EXPECT_EQ(lookups(), 4u);
}

// One failing registry neither hides the other's notice nor prevents caching. The failure is
// stored with the outcome, so it is not retried until the entry expires.
TEST_F(UpdateCheck, AFailedRegistryIsRecordedAsUnavailable) {
    answer(crates_, ScriptedResponse::json(404, {{"errors", nlohmann::json::array()}}));
    answer(pypi_, ScriptedResponse::json(200, {{"info", {{"version", "0.1.3"}}}}));
    EXPECT_EQ(run_update_check(false, std::nullopt, settings()),
              "orvik 0.1.2 is not the latest version.\n  PyPI: 0.1.3 (run `pip install -U orvik-cli`)");
    EXPECT_EQ(read_update_cache(cache_, "0.1.2", kCheckNow),
              (UpdateCheckOutcome{Unavailable{}, Newer{"0.1.3"}, "0.1.2"}));
    // 23 hours is within the one-day limit, so the count below stays at two although crates.io had
    // failed.
    now_ += std::chrono::hours(23);
    EXPECT_TRUE(run_update_check(false, std::nullopt, settings()));
    EXPECT_EQ(lookups(), 2u);
}

TEST_F(UpdateCheck, WhenNeitherAnswersTheOldFileStays) {
    std::filesystem::create_directories(cache_.parent_path());
    // Checked at second 5, far more than a day before kCheckNow, so the entry is expired and the
    // registries are asked.
    const std::string stale =
        R"({"checked_at_unix_secs": 5, "crates_io": {"status": "unavailable"}, "pypi": {"status": "unavailable"}})";
    dir_.write("orvik/update-check.json", stale);
    // Status 200 with a null version is no usable answer and counts as a failure, just like the
    // 503 below.
    answer(crates_, ScriptedResponse::json(200, {{"crate", {{"max_version", nullptr}}}}));
    answer(pypi_, ScriptedResponse::text(503, "down"));
    EXPECT_EQ(run_update_check(false, std::nullopt, settings()), std::nullopt);
    // The file must match byte for byte: an outcome without any answer is not worth a day of
    // silence, so the next start tries again.
    EXPECT_EQ(test::read_file(cache_), stale);
    EXPECT_EQ(lookups(), 2u);
}

TEST_F(UpdateCheck, ASlowRegistryIsCutOffAtTheTimeout) {
    ScriptedResponse slow = ScriptedResponse::json(200, {{"crate", {{"max_version", "9.0.0"}}}});
    // The pause of 3 seconds is well beyond the 200 ms timeout set below. Version 9.0.0 would be
    // newer, so an empty notice proves the late answer was dropped.
    slow.pause_before_headers = std::chrono::seconds(3);
    answer(crates_, slow);
    answer(pypi_, ScriptedResponse::json(200, {{"info", {{"version", "0.1.2"}}}}));
    UpdateCheckSettings s = settings();
    s.timeout = std::chrono::milliseconds(200);
    EXPECT_EQ(run_update_check(false, std::nullopt, s), std::nullopt);
    // The slow registry costs only its own status; PyPI's 0.1.2 equals the running version and is
    // stored as NotNewer.
    EXPECT_EQ(read_update_cache(cache_, "0.1.2", kCheckNow),
              (UpdateCheckOutcome{Unavailable{}, NotNewer{"0.1.2"}, "0.1.2"}));
}

TEST_F(UpdateCheck, SwitchedOffItTouchesNeitherFileNorNetwork) {
    // Unreadable content on purpose: a check that ran would find no usable cache and ask the
    // registries, which the zero count rules out.
    dir_.write("orvik/update-check.json", "not json");
    EXPECT_EQ(run_update_check(true, std::nullopt, settings()), std::nullopt);
    EXPECT_EQ(run_update_check(false, " Yes ", settings()), std::nullopt);
    EXPECT_EQ(lookups(), 0u);
    EXPECT_EQ(test::read_file(cache_), "not json");
}

TEST_F(UpdateCheck, WithoutACachePathEveryStartLooksUp) {
    answer(crates_, ScriptedResponse::json(200, {{"crate", {{"max_version", "1.0.0"}}}}));
    answer(pypi_, ScriptedResponse::text(500, ""));
    UpdateCheckSettings s = settings();
    s.cache_path = std::nullopt;
    EXPECT_TRUE(run_update_check(false, std::nullopt, s));
    EXPECT_TRUE(run_update_check(false, std::nullopt, s));
    EXPECT_EQ(crates_.request_count(), 2u);
}

}  // namespace
}  // namespace orvik::cli
