// The daemon's output lines: each one JSON object, written whole under one lock.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace orvik::json {
class PieceWriter;
}

namespace orvik::cli {

// Writes the daemon's lines to one descriptor (standard output in the
// program). Each line and its line feed are written while the lock is held, so
// lines from the daemon loop and from approval requests on tool-call threads
// never interleave. A full descriptor is waited on; once a write fails (the
// reader has gone away) nothing more is written, and the callback set with
// on_gone() runs once, outside the lock.
class ServeOutput {
public:
    explicit ServeOutput(int fd) : fd_(fd) {}

    // The output of the process.
    static ServeOutput& standard();

    // {"<name>":<content>,"type":"<name>"}, keys sorted throughout.
    void write_event(std::string_view name, const nlohmann::json& content);
    // {"type":"_error","message":...} in that order.
    void write_error(std::string_view message);
    void write_done();
    // {"type":"<name>"}; only for fixed names.
    void write_named(std::string_view name);
    // Any JSON value as one line.
    void write_value(const nlohmann::json& value);
    // One line already in the protocol's form, without its line break.
    void write_line(std::string line);
    // One line that `build` writes, without its line break, in pieces of a bounded
    // size: a reply of many megabytes goes out without a copy of it in JSON form.
    void write_line_in_pieces(const std::function<void(json::PieceWriter&)>& build);

    // Runs (once, on the thread that saw it) when the output is found gone.
    void on_gone(std::function<void()> gone);
    bool gone() const;
    // The reader is known to be gone without a write (its end of the pipe closed).
    void mark_gone();
    int fd() const { return fd_; }

private:
    // Under the lock: writes all of `piece` unless the reader is gone.
    bool write_piece(std::string_view piece);
    // After the lock is released: tells the callback once.
    void tell_gone();

    int fd_;
    mutable std::mutex mutex_;
    bool gone_ = false;
    bool told_ = false;
    std::function<void()> on_gone_;
};

}  // namespace orvik::cli
