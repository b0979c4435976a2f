// The daemon loop: a reader thread that answers approvals at once and queues everything else in order.
#include "serve_loop.hpp"

#include <fmt/format.h>

#include <thread>

#include "async/queue.hpp"
#include "json/writer.hpp"
#include "platform/console.hpp"
#include "serve_approval.hpp"
#include "serve_command.hpp"
#include "serve_output.hpp"
#include "tools/text.hpp"

namespace orvik::cli {
namespace {

// What the reader queues for the main loop: lines in input order, then at most one ReadEnd or
// ReadFailed, after which nothing follows. A stopped reader queues neither, and after quit or exit
// the command line itself is the last item.
struct ReadLine {
    std::string text;  // trimmed
};
struct ReadEnd {};
struct ReadFailed {
    std::string message;
};
using ReadItem = std::variant<ReadLine, ReadEnd, ReadFailed>;

// Runs on the reader thread: the only reader of the daemon's input.
void read_commands(platform::ConsoleInput& input, PendingApproval& pending, async::Queue<ReadItem>& queue,
                   std::stop_token stop) {
    while (true) {
        auto read = input.read_line(stop);
        if (std::holds_alternative<platform::InputStopped>(read)) return;
        if (auto* error = std::get_if<platform::InputError>(&read)) {
            // The slot is closed before the item is queued: the main loop may be inside a turn
            // that waits for an approval, and it pops nothing until that wait ends.
            pending.close();
            queue.send(ReadFailed{error->message});
            return;
        }
        if (std::holds_alternative<platform::InputEnd>(read)) {
            // No answer can come any more: an approval the running turn waits for is denied, not awaited forever.
            pending.close();
            queue.send(ReadEnd{});
            return;
        }
        std::string_view line = std::get<platform::InputLine>(read).text;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Invalid UTF-8 ends the input as a failure instead of costing one line. Lines queued
        // earlier are still handled first, because the failure takes its place behind them.
        if (!tools::is_valid_utf8(line)) {
            pending.close();
            queue.send(ReadFailed{"stream did not contain valid UTF-8"});
            return;
        }
        std::string trimmed(tools::trim_unicode_space(line));
        if (!trimmed.empty() && !trimmed.starts_with("//")) {
            // A line that does not parse is queued as well. The main loop parses it again and
            // reports it when its turn comes, so the error does not land between the lines of a
            // running turn.
            if (auto command = parse_serve_command(trimmed)) {
                if (command->cmd == "_approve") {
                    // Answered on this thread because the main loop is busy inside the very turn
                    // that waits for it. If it were queued, it would be popped only after that
                    // turn had ended.
                    resolve_serve_approval(pending, command->decision);
                    continue;
                }
                if (command->cmd == "quit" || command->cmd == "exit") {
                    // Closing denies a waiting approval, so the running turn can go on to its end
                    // and the main loop can reach the queued quit.
                    pending.close();
                    queue.send(ReadLine{std::move(trimmed)});
                    return;
                }
            }
        }
        queue.send(ReadLine{std::move(trimmed)});
    }
}

// `{"<name>":{"<field>":"<text>"...},"type":"<name>"}` written straight from the text: a
// reply of many megabytes is not copied into a JSON tree on its way out. The keys
// come in the sorted order the tree would give them.
std::string text_event_line(std::string_view name, std::string_view field, std::string_view text,
                            std::string_view tail = {}) {
    std::string line;
    // The 32 covers 20 bytes of punctuation and "type", the two quotes around the text and the
    // longest field name, `final_text`, with 10. The extra eighth leaves room for escapes: 800
    // bytes of AssistantDelta text reserve 800 + 100 + 28 + 0 + 32 = 960. More escapes only make
    // the string grow.
    line.reserve(text.size() + text.size() / 8 + name.size() * 2 + tail.size() + 32);
    line += "{\"";
    line += name;
    line += "\":{\"";
    line += field;
    line += "\":";
    json::append_string(line, text);
    line += tail;
    line += "},\"type\":\"";
    line += name;
    line += "\"}";
    return line;
}

// Picks out the events that carry one long text; nullopt sends the caller through the JSON tree
// instead.
std::optional<std::string> text_event_line(const runtime::TurnEvent& event) {
    if (const auto* delta = std::get_if<runtime::event::AssistantDelta>(&event))
        return text_event_line("AssistantDelta", "text", delta->text);
    if (const auto* delta = std::get_if<runtime::event::ThinkingDelta>(&event))
        return text_event_line("ThinkingDelta", "text", delta->text);
    if (const auto* finished = std::get_if<runtime::event::TurnFinished>(&event)) {
        // The tail starts with a comma because it is appended directly after the text value,
        // inside the inner object.
        std::string tail = ",\"stop_reason\":";
        json::append_string(tail, stop_reason_name(finished->stop_reason));
        return text_event_line("TurnFinished", "final_text", finished->final_text, tail);
    }
    return std::nullopt;
}

}  // namespace

// Runs on the main loop's thread until the stream ends or gives an error. Both ways lead to the
// `_done` line, so a client can wait for it after an `_error` too.
void run_serve_turn(runtime::TurnStream stream, ServeOutput& output) {
    while (auto item = stream->next()) {
        if (!*item) {
            output.write_error(item->error().display());
            break;
        }
        const runtime::TurnEvent& event = **item;
        if (auto line = text_event_line(event)) {
            output.write_line(std::move(*line));
            continue;
        }
        auto content = runtime::serialize_turn_event(event);
        nlohmann::json line = content ? std::move(*content) : nlohmann::json(nullptr);
        // Without content the line stays null and gets no type: operator[] with a key would turn a
        // null into an object, and would throw on a string or array.
        if (line.is_object()) line["type"] = runtime::turn_event_name(event);
        output.write_value(line);
    }
    output.write_done();
}

std::expected<void, CliError> run_serve_loop(platform::ConsoleInput& input, ServeOutput& output,
                                             PendingApproval& pending, const ServeBackend& backend) {
    // Declared before the reader so that it outlives it: on each return the jthread is destroyed
    // first, which requests the stop and joins the thread that still uses the queue.
    async::Queue<ReadItem> queue;
    std::jthread reader([&](std::stop_token stop) {
        // A throw here must not end the daemon from this thread; it ends the input instead.
        try {
            read_commands(input, pending, queue, stop);
        } catch (const std::exception& e) {
            pending.close();
            try {
                queue.send(ReadFailed{e.what()});
            } catch (...) {
            }
        }
    });
    while (true) {
        auto popped = queue.pop();
        if (popped.index() != 0) return {};
        ReadItem& item = std::get<0>(popped);
        if (std::holds_alternative<ReadEnd>(item)) return {};
        if (auto* failed = std::get_if<ReadFailed>(&item)) return std::unexpected(CliError{failed->message, {}});
        const std::string& line = std::get<ReadLine>(item).text;
        if (line.empty() || line.starts_with("//")) continue;
        auto command = parse_serve_command(line);
        if (!command) {
            output.write_error(fmt::format("invalid command: {}", command.error()));
            continue;
        }
        if (command->cmd == "run") {
            if (!command->prompt) {
                output.write_error("'run' requires a 'prompt' field");
                continue;
            }
            run_serve_turn(backend.start_turn(std::move(*command->prompt)), output);
        } else if (command->cmd == "quit" || command->cmd == "exit") {
            return {};
        } else if (command->cmd == "_approve") {
            resolve_serve_approval(pending, command->decision);
        } else if (command->cmd == "new_session") {
            // A failed new session ends the daemon with its error, while a bad command costs one
            // error line and the loop goes on.
            if (auto made = backend.new_session(); !made) return made;
            output.write_named("_session_new");
        } else {
            output.write_error(fmt::format("unknown command: {}", command->cmd));
        }
    }
}

}  // namespace orvik::cli
