// Running git in a test's own repository; a failure fails the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orvik::test {

inline void git(const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto run = platform::run_and_capture(args, {.cwd = dir});
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->stderr_data;
}

}  // namespace orvik::test
