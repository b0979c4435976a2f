// Pieces of the command definition that every completion generator needs, and the per-shell generators.
#pragma once

#include "command_definition.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace orvik::cli::completion {

// The options a command accepts, in help order (top == the top-level command).
std::vector<const OptionSpec*> options_for(bool top);
// "--provider --model ... -q --quiet ..." for `top`: every spelling, long form first.
std::string option_words(bool top);
// The long spellings of the options that take a value of `kind`, separated by `sep`.
std::string value_options(bool top, std::string_view sep);
std::string value_options_of(ValueKind kind, std::string_view sep);
// "chat completion serve help".
std::string subcommand_words();
// `text` inside single quotes for sh-like shells (bash, zsh, fish, elvish, PowerShell differ).
std::string single_quoted(std::string_view text, std::string_view quote_escape);
// Fills the @NAME@ placeholders of a script template.
std::string fill(std::string_view script, std::initializer_list<std::pair<std::string_view, std::string>> values);

std::string bash_script();
std::string zsh_script();
std::string fish_script();
std::string elvish_script();
std::string powershell_script();

}  // namespace orvik::cli::completion
