// The error of the diagnostics set-up and pass: a context sentence and its cause.
#pragma once

#include <string>

namespace orvik::diagnostics {

// `message` is what the pass's one warning shows ("failed to write issue
// draft: {path}"); `cause` is the underlying failure, possibly empty.
struct DiagnosticsError {
    std::string message;
    std::string cause;

    // "{message}: {cause}", or the message alone.
    std::string display() const { return cause.empty() ? message : message + ": " + cause; }
    bool operator==(const DiagnosticsError&) const = default;
};

}  // namespace orvik::diagnostics
