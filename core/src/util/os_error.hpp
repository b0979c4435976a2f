// The text that names an operating-system error in our messages.
#pragma once

#include <string>
#include <system_error>

namespace orvik::util {

// "No such file or directory (os error 2)": the system's text and its number.
std::string os_error_text(int error);
std::string os_error_text(const std::error_code& error);
// The system's text alone ("No such file or directory"), for messages that quote it bare; safe
// to call from any thread, unlike std::strerror.
std::string os_error_message(int error);

}  // namespace orvik::util
