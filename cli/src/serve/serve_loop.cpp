// The daemon loop: a reader thread that answers approvals at once and queues everything else in order.
#include "serve/serve_loop.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <thread>

#include "async/queue.hpp"
#include "json/writer.hpp"
#include "platform/console.hpp"
#include "serve/serve_approval.hpp"
#include "serve/serve_command.hpp"
#include "serve/serve_output.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::cli {
namespace {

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
        if (!util::is_valid_utf8(line)) {
            pending.close();
            queue.send(ReadFailed{"stream did not contain valid UTF-8"});
            return;
        }
        std::string trimmed(util::trim_white_space(line));
        if (!trimmed.empty() && !trimmed.starts_with("//")) {
            if (auto command = parse_serve_command(trimmed)) {
                if (command->cmd == "_approve") {
                    resolve_serve_approval(pending, command->decision, command->tool_call_id);
                    continue;
                }
                if (command->cmd == "quit" || command->cmd == "exit") {
                    pending.close();
                    queue.send(ReadLine{std::move(trimmed)});
                    return;
                }
            }
        }
        queue.send(ReadLine{std::move(trimmed)});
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
        } else {
            line.value(to_json(block));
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
    if (const auto* delta = std::get_if<ev::AssistantDelta>(&event)) {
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

}  // namespace

void run_serve_turn(runtime::TurnStream stream, ServeOutput& output) {
    while (auto item = stream->next()) {
        if (!*item) {
            output.write_error(item->error().display());
            break;
        }
        const runtime::TurnEvent& event = **item;
        if (write_text_event(output, event)) continue;
        auto content = runtime::serialize_turn_event(event);
        nlohmann::json line = content ? std::move(*content) : nlohmann::json(nullptr);
        if (line.is_object()) line["type"] = runtime::turn_event_name(event);
        output.write_value(line);
    }
    output.write_done();
}

// A large turn (a long line, big tool results) leaves its freed pages with the
// allocator; the daemon lives long, so they go back to the system.
void return_freed_memory() {
    constexpr std::size_t kWorthTrimming = std::size_t(32) << 20;
    if (::mallinfo2().fordblks >= kWorthTrimming) ::malloc_trim(0);
}

std::expected<void, CliError> run_serve_loop(platform::ConsoleInput& input, ServeOutput& output,
                                             PendingApproval& pending, const ServeBackend& backend) {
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
            return_freed_memory();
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
