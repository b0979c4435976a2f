// The text that names an operating-system error in our messages.
#include "util/os_error.hpp"

#include <string.h>

#include <fmt/format.h>

namespace orvik::util {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", os_error_message(error), error); }

std::string os_error_message(int error) {
    // std::strerror may hand every thread the same buffer; the GNU strerror_r
    // writes into ours or returns its own constant text.
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace orvik::util
