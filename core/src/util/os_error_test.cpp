// The operating-system error text.
#include "util/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvik::util {
namespace {

TEST(OsError, NamesTheErrorAndItsNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    // The error_code overload takes its text from the category, here the system's, and must give
    // the same form as the int one.
    EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
}

TEST(OsError, MessageIsTheBareTextEvenForAnUnknownNumber) {
    EXPECT_EQ(os_error_message(ENOENT), "No such file or directory");
    // No constant text exists for this number, so it shows the composed message surviving the
    // function's local buffer.
    EXPECT_EQ(os_error_message(-7), "Unknown error -7");
}

}  // namespace
}  // namespace orvik::util
