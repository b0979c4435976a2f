// The three modes that run turns: one-shot prompt, chat loop and JSON-line daemon.
#pragma once

#include <expected>
#include <string>

#include "error_report.hpp"
#include "mode_runtime.hpp"

namespace orvik::cli {

std::expected<void, CliError> run_one_shot(std::string prompt, ModeInputs inputs);
std::expected<void, CliError> run_repl(ModeInputs inputs);
// The daemon runs no setup and asks its client for approvals: its inputs hold neither.
std::expected<void, CliError> run_serve(ModeInputs inputs);

}  // namespace orvik::cli
