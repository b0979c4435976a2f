// Where the checkout's fixture files are, for tests that read them.
#pragma once

#include <filesystem>

namespace orvik::test {

// The source tree the tests were built from. Only one file of the test
// support knows the absolute path, so every other object stays the same in
// any checkout and the compiler cache can share it.
const std::filesystem::path& source_dir();

}  // namespace orvik::test
