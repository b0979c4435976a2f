// Shell completion scripts for orvik, generated from the command definition.
#pragma once

#include "command_line.hpp"

#include <string>

namespace orvik::cli {

// The whole script for `shell`, under the program name "orvik".
std::string completion_script(Shell shell);
// Writes completion_script(shell) to standard output.
void generate_completions(Shell shell);

}  // namespace orvik::cli
