// Formatting and writing the daemon's output lines.
#include "serve/serve_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "error_report.hpp"
#include "json/writer.hpp"
#include "util/standard_streams.hpp"

namespace orvik::cli {
namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kPiece = 256 << 10;

}  // namespace

ServeOutput& ServeOutput::standard() {
    // A pipe of 64 KB makes a reader that drains a line of many megabytes wake once per
    // piece; a larger one lets the daemon write on while the reader catches up. Refused
    // for what is not a pipe, and capped by the system: either way nothing changes.
    static const bool widened = ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeBytes) > 0;
    (void)widened;
    static ServeOutput output(STDOUT_FILENO);
    return output;
}

bool ServeOutput::write_piece(std::string_view piece) {
    if (gone_) return false;
    // A full pipe is waited on, so a line goes out whole; after a failed write (the reader
    // went away) nothing more is written, so no line is glued to a torn one.
    const int error = util::write_all_waiting(fd_, piece);
    if (error == 0) return true;
    if (fd_ == STDOUT_FILENO) util::record_standard_write(fd_, error);
    gone_ = true;
    return false;
}

void ServeOutput::on_gone(std::function<void()> gone) {
    std::lock_guard lock(mutex_);
    on_gone_ = std::move(gone);
}

bool ServeOutput::gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

void ServeOutput::mark_gone() {
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    tell_gone();
}

void ServeOutput::tell_gone() {
    std::function<void()> gone;
    {
        std::lock_guard lock(mutex_);
        if (!gone_ || told_ || !on_gone_) return;
        told_ = true;
        gone = on_gone_;
    }
    gone();
}

void ServeOutput::write_line(std::string line) {
    line += '\n';
    {
        std::lock_guard lock(mutex_);
        write_piece(line);
    }
    tell_gone();
}

void ServeOutput::write_line_in_pieces(const std::function<void(json::PieceWriter&)>& build) {
    {
        std::lock_guard lock(mutex_);
        json::PieceWriter writer(kPiece, [&](std::string_view piece) { write_piece(piece); });
        build(writer);
        writer.raw("\n");
        writer.finish();
    }
    tell_gone();
}

void ServeOutput::write_event(std::string_view name, const nlohmann::json& content) {
    nlohmann::json line = nlohmann::json::object();
    line[std::string(name)] = content;
    line["type"] = name;
    write_line(json::dump(line));
}

void ServeOutput::write_error(std::string_view message) {
    write_line("{\"type\":\"_error\",\"message\":" + json::dump(nlohmann::json(redacted_for_display(message))) + "}");
}

void ServeOutput::write_done() { write_named("_done"); }

void ServeOutput::write_named(std::string_view name) { write_line("{\"type\":\"" + std::string(name) + "\"}"); }

void ServeOutput::write_value(const nlohmann::json& value) {
    write_line_in_pieces([&](json::PieceWriter& line) { line.value(value); });
}

}  // namespace orvik::cli
