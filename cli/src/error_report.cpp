// Renders a CliError the way the program reports a fatal error on standard error.
#include "error_report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sanitize/sanitize.hpp"
#include "util/os_error.hpp"
#include "util/standard_streams.hpp"

namespace orvik::cli {
namespace {

// Continuation lines of a multi-line message get `indent`.
std::string indent_continuations(const std::string& text, std::string_view indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

}  // namespace

CliError CliError::with_context(std::string context) const {
    CliError outer{std::move(context), {message}};
    outer.causes.insert(outer.causes.end(), causes.begin(), causes.end());
    return outer;
}

std::string redacted_for_display(std::string_view text) {
    return sanitize::redact_secrets(sanitize::mask_configured_keys(text), {});
}

std::string format_error_report(const CliError& error) {
    std::string out = "Error: " + error.message;
    if (!error.causes.empty()) {
        out += "\n\nCaused by:";
        if (error.causes.size() == 1) {
            out += "\n    " + indent_continuations(error.causes.front(), "    ");
        } else {
            for (std::size_t i = 0; i < error.causes.size(); ++i)
                out += fmt::format("\n{:>5}: {}", i, indent_continuations(error.causes[i], "       "));
        }
    }
    if (error.fixed && error.causes.empty()) return sanitize::mask_configured_keys(out + "\n");
    return redacted_for_display(out + "\n");
}

std::optional<CliError> standard_output_failure() {
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_error = errno;
    if (const auto failed = util::standard_write_failure(STDOUT_FILENO))
        return CliError{"failed to write to standard output", {util::os_error_message(*failed)}};
    if (flushed && !std::ferror(stdout)) return std::nullopt;
    // stdio's own stream (a test, or start-up that could not replace it): a reader that left is no failure.
    if (flush_error == EPIPE) return std::nullopt;
    CliError error{"failed to write to standard output", {}};
    if (!flushed) error.causes.emplace_back(util::os_error_message(flush_error));
    return error;
}

}  // namespace orvik::cli
