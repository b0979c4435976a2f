// The daemon loop: a reader thread that answers approvals at once and queues everything else in order.
#include "serve/serve_loop.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>

#include <thread>

#include "async/queue.hpp"
#include "json/writer.hpp"
#include "platform/console.hpp"
#include "sanitize/sanitize.hpp"
#include "serve/serve_approval.hpp"
#include "serve/serve_command.hpp"
#include "serve/serve_output.hpp"
#include "util/freed_memory.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::cli {
namespace {

constexpr int kWatchMs = 200;

// A command line, read on the reader thread: the line itself is gone by the time it is queued,
// so a long prompt is held once.
struct ReadCommand {
    std::expected<ServeCommandLine, std::string> command;
};
struct ReadEnd {};
// The client is gone: standard output can no longer be written to.
struct OutputGone {};
struct ReadFailed {
    std::string message;
};
using ReadItem = std::variant<ReadCommand, ReadEnd, ReadFailed, OutputGone>;

// Trims `line` where it is, without a copy.
void trim_in_place(std::string& line) {
    const std::string_view kept = util::trim_white_space(line);
    const std::size_t start = std::size_t(kept.data() - line.data());
    line.resize(start + kept.size());
    line.erase(0, start);
}

// Runs on the reader thread: the only reader of the daemon's input.
void read_commands(platform::ConsoleInput& input, PendingApproval& pending, const std::function<void()>& leaving,
                   async::Queue<ReadItem>& queue, std::stop_token stop) {
    // No command can come after this: an approval the running turn waits for is denied, not
    // awaited forever. Only quit and exit say the client is leaving (a model request that times
    // out is then not sent again): a client that fed a file still reads the answers, and every
    // request ends by itself.
    const auto last_line = [&] { pending.close(); };
    while (true) {
        auto read = input.read_line(stop);
        if (std::holds_alternative<platform::InputStopped>(read)) return;
        if (auto* error = std::get_if<platform::InputError>(&read)) {
            last_line();
            queue.send(ReadFailed{error->message});
            return;
        }
        if (std::holds_alternative<platform::InputEnd>(read)) {
            last_line();
            queue.send(ReadEnd{});
            return;
        }
        std::string line = std::move(std::get<platform::InputLine>(read).text);
        if (line.ends_with('\n')) line.pop_back();
        if (line.ends_with('\r')) line.pop_back();
        if (!util::is_valid_utf8(line)) {
            last_line();
            queue.send(ReadFailed{"stream did not contain valid UTF-8"});
            return;
        }
        trim_in_place(line);
        if (line.empty() || line.starts_with("//")) continue;
        auto command = parse_serve_command(line);
        line = std::string();
        if (command && command->cmd == "_approve") {
            resolve_serve_approval(pending, command->decision, command->tool_call_id);
            continue;
        }
        const bool last = command && (command->cmd == "quit" || command->cmd == "exit");
        if (last) {
            last_line();
            leaving();
        }
        queue.send(ReadCommand{std::move(command)});
        if (last) return;
    }
}

// `{"<name>":<body>,"type":"<name>"}`, the keys sorted as the tree would give them (event
// names begin with a capital letter, so they come before "type").
void write_event_line(ServeOutput& output, std::string_view name, const std::function<void(json::PieceWriter&)>& body) {
    output.write_line_in_pieces([&](json::PieceWriter& line) {
        line.raw("{").string(name).raw(":");
        body(line);
        line.raw(",\"type\":").string(name).raw("}");
    });
}

void write_message(json::PieceWriter& line, const Message& message) {
    line.raw("{\"blocks\":[");
    bool first = true;
    for (const ContentBlock& block : message.blocks) {
        if (!first) line.raw(",");
        first = false;
        if (const auto* text = std::get_if<TextBlock>(&block)) {
            line.raw("{\"Text\":{\"text\":").string(text->text).raw("}}");
        } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
            line.raw(thinking->is_redacted ? "{\"Thinking\":{\"is_redacted\":true,\"signature\":"
                                           : "{\"Thinking\":{\"is_redacted\":false,\"signature\":");
            if (thinking->signature)
                line.string(*thinking->signature);
            else
                line.raw("null");
            line.raw(",\"text\":").string(thinking->text).raw("}}");
        } else if (const auto* call = std::get_if<ToolCall>(&block)) {
            // As to_json has them, without copying the arguments into a tree first.
            line.raw("{\"ToolCall\":{\"arguments\":").value(call->arguments);
            line.raw(",\"id\":").string(call->id).raw(",\"name\":").string(call->name).raw("}}");
        } else if (const auto* result = std::get_if<ToolResult>(&block)) {
            line.raw("{\"ToolResult\":{\"content\":").value(result->content);
            line.raw(result->is_error ? ",\"is_error\":true,\"name\":" : ",\"is_error\":false,\"name\":");
            line.string(result->name).raw(",\"tool_call_id\":").string(result->tool_call_id).raw("}}");
        }
    }
    line.raw("],\"role\":").string(role_name(message.role)).raw("}");
}

// The events that carry long texts are written straight from them, with no JSON tree
// and no copy in JSON form: a reply of many megabytes passes through each of them.
bool write_text_event(ServeOutput& output, const runtime::TurnEvent& event) {
    namespace ev = runtime::event;
    const std::string_view name = runtime::turn_event_name(event);
    const auto text_field = [&](std::string_view text) {
        write_event_line(output, name, [&](json::PieceWriter& line) { line.raw("{\"text\":").string(text).raw("}"); });
    };
    const auto message = [&](const Message& m) {
        write_event_line(output, name, [&](json::PieceWriter& line) { write_message(line, m); });
    };
    if (const auto* started = std::get_if<ev::TurnStarted>(&event)) {
        write_event_line(output, name, [&](json::PieceWriter& line) {
            line.raw("{\"session_id\":").string(started->session_id);
            line.raw(",\"turn_id\":").raw(std::to_string(started->turn_id));
            line.raw(",\"user_input\":").string(started->user_input).raw("}");
        });
    } else if (const auto* delta = std::get_if<ev::AssistantDelta>(&event)) {
        text_field(delta->text);
    } else if (const auto* thinking = std::get_if<ev::ThinkingDelta>(&event)) {
        text_field(thinking->text);
    } else if (const auto* finished = std::get_if<ev::TurnFinished>(&event)) {
        write_event_line(output, name, [&](json::PieceWriter& line) {
            line.raw("{\"final_text\":").string(finished->final_text).raw(",\"stop_reason\":");
            line.string(stop_reason_name(finished->stop_reason)).raw("}");
        });
    } else if (const auto* assistant = std::get_if<ev::Assistant>(&event)) {
        message(assistant->message);
    } else if (const auto* user = std::get_if<ev::User>(&event)) {
        message(user->message);
    } else if (const auto* result = std::get_if<ev::ToolResult>(&event)) {
        message(result->message);
    } else {
        return false;
    }
    return true;
}

// A step of the turn whose large buffers are gone once its event is out: the reply has been
// read and decoded, or the tools have run. The next step (a request body, a reply) would
// otherwise take fresh pages while the freed ones stay with the allocator.
bool ends_a_step(const runtime::TurnEvent& event) {
    return std::holds_alternative<runtime::event::Assistant>(event) ||
           std::holds_alternative<runtime::event::ToolResult>(event);
}

// The calls an event tells the client of, noted before the line goes out: the client
// can then name no call the daemon has not seen.
void note_calls(const runtime::TurnEvent& event, PendingApproval& pending) {
    if (const auto* assistant = std::get_if<runtime::event::Assistant>(&event)) {
        for (const ContentBlock& block : assistant->message.get().blocks)
            if (const auto* call = std::get_if<ToolCall>(&block)) pending.note_call(call->id);
    } else if (const auto* started = std::get_if<runtime::event::ToolCall>(&event)) {
        pending.note_call(started->tool_call_id);
    }
}

}  // namespace

void run_serve_turn(runtime::TurnStream stream, ServeOutput& output, PendingApproval& pending) {
    while (auto item = stream->next()) {
        if (!*item) {
            output.write_error(item->error().display());
            break;
        }
        const runtime::TurnEvent& event = **item;
        note_calls(event, pending);
        if (write_text_event(output, event)) {
            if (ends_a_step(event)) util::return_freed_memory();
            continue;
        }
        auto content = runtime::serialize_turn_event(event);
        nlohmann::json line = content ? std::move(*content) : nlohmann::json(nullptr);
        // A failure's detail may quote a command that held orvik's own key.
        if (std::holds_alternative<runtime::event::ToolCompleted>(event))
            line = sanitize::sanitize_json(line, sanitize::mask_configured_keys);
        if (line.is_object()) line["type"] = runtime::turn_event_name(event);
        output.write_value(line);
    }
    // A large turn (a long line, big tool results) leaves its freed pages with the
    // allocator; the daemon lives long, so they go back to the system, before the turn's
    // end is told: a client that looks at the daemon after `_done` sees what it keeps.
    stream.reset();
    util::return_freed_memory();
    output.write_done();
}

void use_one_malloc_arena() { ::mallopt(M_ARENA_MAX, 1); }

std::expected<void, CliError> run_serve_loop(platform::ConsoleInput& input, ServeOutput& output,
                                             PendingApproval& pending, const ServeBackend& backend) {
    async::Queue<ReadItem> queue;
    // Once the output is gone, nobody reads an answer or a question: as after "quit", an
    // approval is denied, a timed-out request is not sent again, the running turn is the
    // last and the lines held behind it are dropped.
    output.on_gone([&] {
        pending.close();
        backend.client_leaving();
        queue.send(OutputGone{});
    });
    struct Unwatch {
        ServeOutput& output;
        ~Unwatch() { output.on_gone({}); }
    } unwatch{output};
    std::jthread reader([&](std::stop_token stop) {
        // A throw here must not end the daemon from this thread; it ends the input instead.
        try {
            read_commands(input, pending, backend.client_leaving, queue, stop);
        } catch (const std::exception& e) {
            pending.close();
            backend.client_leaving();
            try {
                queue.send(ReadFailed{e.what()});
            } catch (...) {
            }
        }
    });
    // A reader that closed its end of a pipe or socket is seen without a write, so a
    // question already shown to nobody is not waited on for good.
    std::jthread watcher([&output](std::stop_token stop) {
        while (!stop.stop_requested() && !output.gone()) {
            pollfd fd{output.fd(), 0, 0};
            if (::poll(&fd, 1, kWatchMs) > 0 && (fd.revents & (POLLERR | POLLHUP))) output.mark_gone();
            if (fd.revents & POLLNVAL) return;
        }
    });
    while (true) {
        auto popped = queue.pop();
        if (popped.index() != 0) return {};
        if (output.gone()) return {};
        ReadItem& item = std::get<0>(popped);
        if (std::holds_alternative<ReadEnd>(item)) return {};
        if (auto* failed = std::get_if<ReadFailed>(&item)) return std::unexpected(CliError{failed->message, {}});
        auto& command = std::get<ReadCommand>(item).command;
        if (!command) {
            output.write_error(fmt::format("invalid command: {}", command.error()));
            continue;
        }
        if (command->cmd == "run") {
            if (!command->prompt) {
                output.write_error("'run' requires a 'prompt' field");
                continue;
            }
            run_serve_turn(backend.start_turn(std::move(*command->prompt)), output, pending);
        } else if (command->cmd == "quit" || command->cmd == "exit") {
            return {};
        } else if (command->cmd == "_approve") {
            resolve_serve_approval(pending, command->decision, command->tool_call_id);
        } else if (command->cmd == "new_session") {
            if (auto made = backend.new_session(); !made) return made;
            output.write_named("_session_new");
        } else {
            output.write_error(fmt::format("unknown command: {}", command->cmd));
        }
    }
}

}  // namespace orvik::cli
