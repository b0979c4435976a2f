// One command line of the JSON-line daemon and its strict reader.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::cli {

struct ServeCommandLine {
    std::string cmd;
    std::optional<std::string> prompt;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> decision;
    bool operator==(const ServeCommandLine&) const = default;
};

// Reads one trimmed input line: a JSON object with the four keys (others
// skipped, each known key at most once, null as absent) or an array of the
// fields in order. The error text ends with " at line 1 column N".
std::expected<ServeCommandLine, std::string> parse_serve_command(std::string_view line);

}  // namespace orvik::cli
