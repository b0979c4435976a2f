// The error that reaches the top of the program and its "Error: ... Caused by:" report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::cli {

// A message with its chain of causes, outermost first.
struct CliError {
    std::string message;
    std::vector<std::string> causes;
    // The message is the program's own fixed wording: only the configured keys
    // are masked in it, never the secret scan's guesses.
    bool fixed = false;

    // This error as the cause of a new one with `context` as its message.
    CliError with_context(std::string context) const;
};

// A text for the console or the daemon's "_error" line that may quote a
// server's answer: every known key and every secret form masked.
std::string redacted_for_display(std::string_view text);

// "Error: " and the report, ending with one newline, redacted.
std::string format_error_report(const CliError& error);

// Flushes stdout; the error when what was written to it did not all reach its
// file (a full disk, a closed descriptor, EIO). A pipe whose reader left early
// (orvik ... | head, EPIPE) is no failure: the reader has all it wanted.
std::optional<CliError> standard_output_failure();

}  // namespace orvik::cli
