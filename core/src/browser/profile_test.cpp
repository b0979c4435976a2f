// The profile tidy at a session's start: what a killed orvik left is tidied, nothing else is touched.
#include "browser/profile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::browser {
namespace {

TEST(BrowserProfile, AStartTidiesTheProfilesLeftBehindAndNothingElse) {
    test::TempDir project{"browser-profiles"};
    const auto sessions = project.path() / ".orvik/browser";
    // Left by a killed orvik; held by another session of this process; a
    // folder Chromium never wrote; a profile over the quota; the starting one.
    for (const char* session : {"left", "held", "over", "starting"}) {
        project.write(fmt::format(".orvik/browser/{}/profile/Local State", session), "{}");
        project.write(fmt::format(".orvik/browser/{}/profile/Default/Cache/data", session), "cached");
        project.write(fmt::format(".orvik/browser/{}/profile/Default/Cookies", session), "login");
    }
    project.write(".orvik/browser/over/profile/Default/IndexedDB/big", std::string(4096, 'x'));
    project.write(".orvik/browser/person/profile/Default/Cache/notes.txt", "mine");
    project.write(".orvik/browser/person/profile/Default/Cookies", "mine");

    tidy_left_profiles(sessions / "starting", 1024,
                       [&](const std::filesystem::path& dir) { return dir == sessions / "held"; });

    for (const char* session : {"left", "over", "starting"}) {
        EXPECT_FALSE(std::filesystem::exists(sessions / session / "profile/Default/Cache")) << session;
        EXPECT_TRUE(std::filesystem::exists(sessions / session / "profile/Default/Cookies")) << session;
    }
    EXPECT_FALSE(std::filesystem::exists(sessions / "over/profile/Default/IndexedDB")) << "over its quota";
    EXPECT_TRUE(std::filesystem::exists(sessions / "held/profile/Default/Cache/data")) << "held by this process";
    EXPECT_TRUE(std::filesystem::exists(sessions / "person/profile/Default/Cache/notes.txt")) << "no Chromium profile";
}

}  // namespace
}  // namespace orvik::browser
