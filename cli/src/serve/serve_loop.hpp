// The JSON-line daemon's loop: commands from standard input, turns and their lines on standard output.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "error_report.hpp"
#include "runtime/turn.hpp"

namespace orvik::platform {
class ConsoleInput;
}

namespace orvik::cli {

class PendingApproval;
class ServeOutput;

// What the loop needs of the daemon's session: start a turn of the current
// session, replace the session by a fresh one, and (from the reader thread)
// tell the sessions that the client is leaving: "quit" or "exit" has been
// read, so a run in progress is the last.
struct ServeBackend {
    std::function<runtime::TurnStream(std::string prompt)> start_turn;
    std::function<std::expected<void, CliError>()> new_session;
    std::function<void()> client_leaving = [] {};
};

// Reads commands until "quit", "exit" or the end of input (success), a read
// error or bad UTF-8 (the error). Input is read all the time on a thread of
// its own: "_approve" acts at once, every other line waits its turn; the end
// is held until the run in progress is done.
std::expected<void, CliError> run_serve_loop(platform::ConsoleInput& input, ServeOutput& output,
                                             PendingApproval& pending, const ServeBackend& backend);

// The daemon's allocations share one malloc arena, before its threads start: freed memory
// of every thread is then in the one heap that a trim after a large turn gives back.
void use_one_malloc_arena();

// One "run": the turn's event lines, at most one error line, then "_done".
// The calls the lines name are noted in `pending` as seen.
void run_serve_turn(runtime::TurnStream stream, ServeOutput& output, PendingApproval& pending);

}  // namespace orvik::cli
