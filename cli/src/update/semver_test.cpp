// Tests of semantic-version parsing and precedence as the update check uses them.
#include "update/semver.hpp"
#include "update/update_status.hpp"

#include <gtest/gtest.h>

namespace orvik::cli {
namespace {

// Runs tables of version strings through the parser, the ordering and the verdict on a registry's
// version. The first table feeds parse_semver alone, the second compares parsed neighbours, and
// the last goes through is_newer_version, which works on raw text.
TEST(SemVer, ParsesOnlyStrictVersions) {
    for (const char* ok : {"0.1.2", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001", "1.0.0-a-b--c"})
        EXPECT_TRUE(parse_semver(ok)) << ok;
    // The leading hyphen of -1.2.3 leaves no numbers in front of it, and the major number of the
    // last entry does not fit in 64 bits.
    for (const char* bad : {"", "0.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", " 1.2.3", "1.2.3 ", "1.2.3-",
                            "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3-a_b", "v1.2.3", "1..3", "-1.2.3",
                            "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
    // Each version ranks strictly below the next.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2",
                               "1.0.0+2.a", "1.0.0+a", "1.0.1", "1.1.0", "2.0.0"};
    // Neighbours are compared in both directions, so a tie is caught as well as a reversed order.
    // 1.0.0+1 before 1.0.0+01 pins the tie-break by leading zeros.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto lo = parse_semver(ascending[i]), hi = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lo && hi) << ascending[i];
        EXPECT_EQ(compare_semver(*lo, *hi), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_semver(*hi, *lo), std::strong_ordering::greater) << ascending[i + 1];
    }
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+b.2"), *parse_semver("1.0.0+b.2")), std::strong_ordering::equal);
}

TEST(SemVer, JudgesRegistryVersionsAgainstTheRunningOne) {
    // One or two leading lower-case v letters are accepted, and the status keeps the text with
    // them. 0.1.2+build.1 is newer through its build metadata alone, while 0.2, the empty text and
    // V0.2.0 count as not newer.
    const std::pair<const char*, bool> cases[] = {
        {"v0.2.0", true},        {"vv0.2.0", true},   {"0.1.2", false}, {"0.1.1", false}, {"0.1.2-rc.1", false},
        {"0.1.3-beta.1", true},  {"0.1.2+build.1", true}, {"0.2", false}, {"", false},    {"V0.2.0", false},
    };
    for (const auto& [latest, newer] : cases) {
        const RegistryVersionStatus status = is_newer_version("0.1.2", latest);
        if (newer)
            EXPECT_EQ(status, RegistryVersionStatus(Newer{latest})) << latest;
        else
            EXPECT_EQ(status, RegistryVersionStatus(NotNewer{latest})) << latest;
    }
    // An unreadable running version also gives NotNewer, however high the other one is.
    EXPECT_EQ(is_newer_version("garbage", "9.9.9"), RegistryVersionStatus(NotNewer{"9.9.9"}));
    EXPECT_EQ(is_newer_version("v0.1.2", "0.1.3"), RegistryVersionStatus(Newer{"0.1.3"}));
}

}  // namespace
}  // namespace orvik::cli
