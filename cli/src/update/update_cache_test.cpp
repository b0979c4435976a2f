// Tests of update-check.json: its exact text, what reads as absent, and when it is fresh.
#include "update/update_cache.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvik::cli {
namespace {

// Checks the cache file's text and its acceptance rules against this one fixed time, so no result
// depends on the real clock. cache_at builds a valid file around a given stamp, and the parsing
// tests replace a registry entry or move the stamp from there. One test writes to a temporary
// folder and reads back, covering both directions together.
const Clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// Doubled braces in the format string stand for literal ones. The defaults are valid entries, so a
// refusal stems from the stamp or from what a case puts in.
std::string cache_at(std::uint64_t stamp, std::string crates = R"({"status": "available", "latest_version": "0.2.0"})",
                     std::string pypi = R"({"status": "unavailable"})") {
    return fmt::format(R"({{"checked_at_unix_secs": {}, "crates_io": {}, "pypi": {}}})", stamp, crates, pypi);
}

TEST(UpdateCache, WritesTheFixedLayout) {
    const UpdateCheckOutcome outcome{Newer{"v0.2.0"}, Unavailable{}, "0.1.2"};
    // Comparing the whole text pins indentation, member order and the lack of a final newline. The
    // v of v0.2.0 is stored as it came.
    EXPECT_EQ(serialize_update_cache(outcome, kNow),
              "{\n"
              "  \"checked_at_unix_secs\": 1700000000,\n"
              "  \"crates_io\": {\n"
              "    \"status\": \"available\",\n"
              "    \"latest_version\": \"v0.2.0\"\n"
              "  },\n"
              "  \"pypi\": {\n"
              "    \"status\": \"unavailable\"\n"
              "  }\n"
              "}");
    const UpdateCheckOutcome not_newer{NotNewer{"0.0.1"}, NotNewer{"x"}, "0.1.2"};
    // One hour before the epoch would be -3600 seconds; the stamp stops at 0.
    EXPECT_NE(serialize_update_cache(not_newer, Clock::time_point{} - std::chrono::hours(1))
                  .find("\"checked_at_unix_secs\": 0,"),
              std::string::npos);
}

TEST(UpdateCache, ReadsBackWhatItWroteJudgedAgainstTheRunningVersion) {
    test::TempDir dir;
    // The folders below the temporary one do not exist yet, so the write has to create them.
    const auto path = dir.path() / "nested" / "orvik" / "update-check.json";
    const UpdateCheckOutcome outcome{NotNewer{"0.2.0"}, Unavailable{}, "0.2.0"};
    ASSERT_TRUE(write_update_cache(path, outcome, kNow));
    EXPECT_EQ(read_update_cache(path, "0.2.0", kNow), outcome);
    // The same stored 0.2.0 that was NotNewer for 0.2.0 turns into Newer for a running 0.1.2.
    EXPECT_EQ(read_update_cache(path, "0.1.2", kNow), (UpdateCheckOutcome{Newer{"0.2.0"}, Unavailable{}, "0.1.2"}));
    EXPECT_EQ(write_update_cache(std::nullopt, outcome, kNow).error(), "could not determine update check cache path");
    EXPECT_FALSE(read_update_cache(std::nullopt, "0.1.2", kNow));
    EXPECT_FALSE(read_update_cache(dir.path() / "missing.json", "0.1.2", kNow));
}

TEST(UpdateCache, IsFreshForLessThanADay) {
    const std::uint64_t now = 1'700'000'000;
    EXPECT_TRUE(parse_update_cache(cache_at(now - 86399), "0.1.2", kNow));
    EXPECT_TRUE(parse_update_cache(cache_at(now), "0.1.2", kNow));
    // One second past the limit is stale, and so is a stamp one second ahead of the clock. The
    // largest 64-bit stamp has to be refused without overflowing the conversion.
    EXPECT_FALSE(parse_update_cache(cache_at(now - 86400), "0.1.2", kNow));
    EXPECT_FALSE(parse_update_cache(cache_at(now + 1), "0.1.2", kNow));
    EXPECT_FALSE(parse_update_cache(cache_at(18446744073709551615ull), "0.1.2", kNow));
    // Part of a second past the limit still counts as 86399 whole seconds.
    EXPECT_TRUE(parse_update_cache(cache_at(now - 86399), "0.1.2", kNow + std::chrono::milliseconds(999)));
}

TEST(UpdateCache, MalformedFilesReadAsAbsent) {
    const std::uint64_t now = 1'700'000'000;
    // Covers a missing registry, missing, unknown and null members, text after the closing brace,
    // repeated keys at both levels, negative and fractional stamps, a byte that is not UTF-8, and
    // texts that hold no object. The valid stamps equal kNow, so age is not what refuses those
    // cases.
    const std::string bad[] = {
        R"({"checked_at_unix_secs": 1700000000, "crates_io": {"status": "unavailable"}})",
        cache_at(now, R"({"status": "available"})"),
        cache_at(now, R"({"status": "stale"})"),
        cache_at(now, R"({"status": "available", "latest_version": null})"),
        cache_at(now, R"({"latest_version": "1.0.0"})"),
        cache_at(now) + " x",
        R"({"checked_at_unix_secs": 1700000000, "checked_at_unix_secs": 1700000000, "crates_io": {"status": "unavailable"}, "pypi": {"status": "unavailable"}})",
        cache_at(now, R"({"status": "unavailable", "status": "unavailable"})"),
        R"({"checked_at_unix_secs": -1, "crates_io": {"status": "unavailable"}, "pypi": {"status": "unavailable"}})",
        R"({"checked_at_unix_secs": 1.5, "crates_io": {"status": "unavailable"}, "pypi": {"status": "unavailable"}})",
        cache_at(now, "{\"status\": \"available\", \"latest_version\": \"\xff\"}"),
        "[]",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_update_cache(text, "0.1.2", kNow)) << text;
}

TEST(UpdateCache, MemberOrderAndExtraMembersDoNotMatter) {
    const std::uint64_t now = 1'700'000'000;
    // An unavailable entry's latest_version is not looked at, so the number 5 does no harm there.
    // White space after the closing brace is accepted, unlike the x among the malformed cases.
    const auto status_last = parse_update_cache(
        cache_at(now, R"({"latest_version": "0.3.0", "status": "available"})",
                 R"({"other": 1, "status": "unavailable", "latest_version": 5})") +
            "\n  ",
        "0.1.2", kNow);
    ASSERT_TRUE(status_last);
    EXPECT_EQ(*status_last, (UpdateCheckOutcome{Newer{"0.3.0"}, Unavailable{}, "0.1.2"}));
}

}  // namespace
}  // namespace orvik::cli
