// Help, usage and version texts rendered from the command definition.
#pragma once

#include "command_definition.hpp"

#include <string>

namespace orvik::cli {

// The usage of the top-level command (nullptr) or of a subcommand, without the "Usage: " label.
std::string usage_text(const SubcommandSpec* sub);
// The whole help page, ending with a newline.
std::string help_text(const SubcommandSpec* sub);
// "orvik 0.1.2\n".
std::string version_text();
// How an option is named in messages: "--model <MODEL>" or "--quiet".
std::string option_display(const OptionSpec& option);
// "[possible values: a, b]".
std::string possible_values(std::span<const std::string_view> choices);

}  // namespace orvik::cli
