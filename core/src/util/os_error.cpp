// The text that names an operating-system error in our messages.
#include "util/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace orvik::util {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string os_error_message(int error) { return std::strerror(error); }

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace orvik::util
