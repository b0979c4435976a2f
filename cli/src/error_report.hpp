// The error that reaches the top of the program and its "Error: ... Caused by:" report.
#pragma once

#include <string>
#include <vector>

namespace orvik::cli {

// A message with its chain of causes, outermost first.
struct CliError {
    std::string message;
    std::vector<std::string> causes;

    // This error as the cause of a new one with `context` as its message.
    CliError with_context(std::string context) const;
};

// "Error: " and the report, ending with one newline.
std::string format_error_report(const CliError& error);

}  // namespace orvik::cli
