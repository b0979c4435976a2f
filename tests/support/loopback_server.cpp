// The scripted loopback HTTP server: sockets, request parsing and response framing.
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvik::test {
namespace {

// Serves scripted HTTP/1.1 responses on a loopback socket and records what clients send. One
// thread accepts connections and starts a worker for each; the worker loops through read_request,
// next_response and send_response until the connection has to end. The counters, queue, handler
// and recorded requests are shared under mutex_, and changed_ wakes the tests that wait on them.
// Blocking socket waits and scripted pauses also poll stop_fd_, so one write to it in the
// destructor ends them, after which the threads can be joined.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: a plain char above 0x7F may be negative, and tolower is undefined for
    // negative values other than EOF.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Strips blanks from both ends, and a carriage return from the back only. The result is a view
// into the caller's buffer, so it has to be copied before that buffer changes.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A code without a case still yields a well-formed status line: 418 is sent as "HTTP/1.1 418
// Status".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

enum class Wait { Ready, Stopped, Timeout };

// Waits for `events` on fd, or the stop signal, for at most timeout_ms (-1: forever).
Wait wait_fd(int fd, short events, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
        const int n = ::poll(fds, 2, timeout_ms);
        // A signal restarts the wait with the full timeout, not with what was left of it.
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return Wait::Timeout;
        // The stop signal is looked at first, so it wins when the socket is ready in the same
        // poll. Otherwise Ready also covers a hang-up or socket error, which the caller's next
        // send, recv or accept then reports.
        if (fds[1].revents) return Wait::Stopped;
        return Wait::Ready;
    }
}

// The stop eventfd is only ever polled, never read, so every thread sees it.
bool stopping(int stop_fd) {
    pollfd fd{stop_fd, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

// Sleeps by polling the stop signal alone: a time-out means the whole pause passed (true), a
// readable eventfd means the server is stopping (false). A pause of zero returns true without
// looking at the signal.
bool pause_for(std::chrono::milliseconds pause, int stop_fd) {
    if (pause.count() <= 0) return true;
    pollfd fd{stop_fd, POLLIN, 0};
    while (true) {
        const int n = ::poll(&fd, 1, int(pause.count()));
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

// Writes everything; false when the peer went away or the server stops.
bool write_all(int fd, std::string_view bytes, int stop_fd) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could kill the test process. MSG_DONTWAIT keeps a full send buffer from
        // blocking here, where the stop signal would go unseen; the wait happens in wait_fd
        // instead.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(fd, POLLOUT, stop_fd, -1) != Wait::Ready) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads more bytes into `buffer`; false on end of stream, error or stop.
bool read_more(int fd, std::string& buffer, int stop_fd) {
    char chunk[16384];
    while (true) {
        if (wait_fd(fd, POLLIN, stop_fd, -1) != Wait::Ready) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer.append(chunk, std::size_t(n));
            return true;
        }
        // Readiness can turn out to be stale, so "would block" goes back to the poll. A count of
        // zero, the peer's orderly end of stream, falls through to false.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
    }
}

// Takes one request off the front of `buffer`, reading more only while the buffer is too short.
// Bytes past the request stay there for the next call, so the caller must pass the same buffer for
// the whole life of a connection. Nothing is returned when the stream ends or the server stops
// before the request is complete.
std::optional<RecordedRequest> read_request(int fd, std::string& buffer, int stop_fd) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buffer, stop_fd)) return std::nullopt;
    RecordedRequest request;
    std::string_view head(buffer.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4: "/x".
    const auto sp2 = line.find(' ', sp1 + 1);
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    // Each pass drops the previous line with its CRLF and parses the next one. The last header has
    // no CRLF left in `head`, so line_end becomes npos and the loop ends after handling it; a
    // request without headers skips the loop.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        line = head.substr(0, line_end);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        // Must come before the emplace_back below, which moves name and value away.
        if (iequal(name, "content-length")) content_length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    // `head` and `line` point into this buffer and are invalid from here on; everything needed
    // from them has been copied. The 4 is the blank line's "\r\n\r\n".
    buffer.erase(0, end + 4);
    while (buffer.size() < content_length)
        if (!read_more(fd, buffer, stop_fd)) return std::nullopt;
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    return request;
}

// The chat-completions pairing rule a real service enforces: each "tool"
// message follows the assistant message whose call it answers (or another
// answer to it), and every call is answered before any other message. The
// service's message for the first break, or nothing.
std::optional<std::string> tool_pairing_fault(const nlohmann::json& messages) {
    // The call ids of the latest assistant message that still lack an answer. With calls a and b,
    // an answer to a leaves {b}; a user message next ends the loop and b is reported.
    std::vector<std::string> open;
    bool answering = false;
    for (const auto& message : messages) {
        if (!message.is_object()) continue;
        const auto role = message.value("role", std::string());
        if (role == "tool") {
            const auto id = message.value("tool_call_id", std::string());
            auto found = std::find(open.begin(), open.end(), id);
            // A second answer to the same call also lands here, because the first one removed its
            // id.
            if (!answering || found == open.end())
                return "Messages with role 'tool' must be a response to a preceding message with 'tool_calls'";
            open.erase(found);
            continue;
        }
        // Another message came while calls were unanswered; leaving the loop with `open` filled
        // leads to the report at the end.
        if (!open.empty()) break;
        answering = false;
        if (role != "assistant") continue;
        if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
            for (const auto& call : *calls) {
                if (!call.is_object()) continue;
                const auto id = call.value("id", std::string());
                if (std::find(open.begin(), open.end(), id) != open.end())
                    return "Duplicate value for 'tool_call_id' of " + id + " in message[tool_calls]";
                open.push_back(id);
            }
            answering = !open.empty();
        }
    }
    // Also reached when the messages run out, so a conversation that ends on an unanswered call is
    // a fault too.
    if (open.empty()) return std::nullopt;
    std::string ids;
    for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
    return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
           "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids;
}

// Checks only POSTs whose path, without its query, ends in /chat/completions. Other requests and
// bodies without a "messages" array yield nothing and are answered as scripted.
std::optional<std::string> chat_request_fault(const RecordedRequest& request) {
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (request.method != "POST" || !path.ends_with("/chat/completions")) return std::nullopt;
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // passes as no fault.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    return tool_pairing_fault(body["messages"]);
}

}  // namespace

// An absent header gives nullopt, which differs from a header present with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
    ScriptedResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    // An empty body adds no piece, so send_response knows that the headers alone complete the
    // response.
    if (!body.empty()) r.pieces.push_back({std::move(body)});
    return r;
}

ScriptedResponse ScriptedResponse::json(int status, const nlohmann::json& body) {
    return text(status, body.dump(), "application/json");
}

ScriptedResponse ScriptedResponse::sse(std::vector<std::string> pieces) {
    ScriptedResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    for (auto& p : pieces) r.pieces.push_back({std::move(p)});
    r.framing = Framing::Chunked;
    return r;
}

ScriptedResponse ScriptedResponse::raw(std::vector<BodyPiece> pieces) {
    ScriptedResponse r;
    r.pieces = std::move(pieces);
    r.framing = Framing::Raw;
    return r;
}

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Overwrites the pause of the pieces present now; pieces added later keep their own, and
// pause_before_headers is untouched.
ScriptedResponse& ScriptedResponse::paced(std::chrono::milliseconds pause) {
    for (auto& p : pieces) p.pause_before = pause;
    return *this;
}

LoopbackServer::LoopbackServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread uses the descriptors at once and a throw above must not leave
    // it running.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    // An eventfd takes an 8-byte integer. As nobody reads it back, it stays readable and wakes
    // every thread that polls it, now or later.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // With the acceptor gone no new worker can appear, so the list taken below is final.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Workers lock mutex_ to finish their requests, so joining them while holding it could
        // deadlock. They are moved out under the lock and joined without it.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::enqueue(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(response));
}

void LoopbackServer::set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Returns a copy, because workers may append to the list as soon as the lock is released.
std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> LoopbackServer::faulty_chat_requests() const {
    std::lock_guard lock(mutex_);
    return faulty_chat_requests_;
}

std::size_t LoopbackServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t LoopbackServer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::size_t LoopbackServer::open_requests() const {
    std::lock_guard lock(mutex_);
    return open_requests_;
}

std::size_t LoopbackServer::max_open_requests() const {
    std::lock_guard lock(mutex_);
    return max_open_requests_;
}

bool LoopbackServer::wait_for_open_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Tests the current number, which falls again as responses complete; a peak that has passed
    // does not satisfy it. A count already reached returns at once.
    return changed_.wait_for(lock, timeout, [&] { return open_requests_ >= count; });
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool LoopbackServer::wait_for_client_close(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts closes since construction, so a test waiting for a further one must raise `count`.
    return changed_.wait_for(lock, timeout, [&] { return client_closes_ >= count; });
}

void LoopbackServer::note_client_closed() {
    std::lock_guard lock(mutex_);
    ++client_closes_;
    changed_.notify_all();
}

void LoopbackServer::accept_loop() {
    while (wait_fd(listen_fd_, POLLIN, stop_fd_, -1) == Wait::Ready) {
        // Close-on-exec keeps a process the test starts from inheriting the connection and holding
        // it open.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // Headers and body go out in separate writes; Nagle would hold the second for an ACK.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        ++connections_;
        // The worker owns fd and closes it once serve returns. Finished threads stay in the list
        // until the destructor joins them.
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

// Records the request, then picks the answer in order: a pairing fault, the queue, the handler, a
// 404. The request counts as open from here until serve's close_request runs.
ScriptedResponse LoopbackServer::next_response(const RecordedRequest& request) {
    std::function<ScriptedResponse(const RecordedRequest&)> handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The increment happens first: with 1 open and a maximum of 1, a second request makes both
        // 2.
        max_open_requests_ = std::max(max_open_requests_, ++open_requests_);
        changed_.notify_all();
        if (auto fault = chat_request_fault(request)) {
            faulty_chat_requests_.push_back(*fault);
            return ScriptedResponse::json(
                400, {{"error",
                       {{"message", *fault}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}}}});
        }
        if (!queue_.empty()) {
            ScriptedResponse r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        // Copied so that it runs without the lock. A handler may then block or call the server's
        // own accessors, which lock the same mutex, while other connections go on.
        handler = handler_;
    }
    if (handler) return handler(request);
    return ScriptedResponse::text(404, "no scripted response\n");
}

void LoopbackServer::serve(int fd) {
    // Lives as long as the connection, so bytes of a following request that arrived early are
    // kept.
    std::string buffer;
    while (auto request = read_request(fd, buffer, stop_fd_)) {
        const bool client_wants_close = iequal(request->header("connection").value_or(""), "close");
        const ScriptedResponse response = next_response(*request);
        // No longer open once the client can have the whole response, so a
        // request it sends right after is never counted beside this one.
        bool open = true;
        auto close_request = [&] {
            // Runs its body once per request. send_response calls it before the final write and
            // the loop calls it again afterwards; a second decrement would wrap the unsigned
            // count.
            if (!std::exchange(open, false)) return;
            std::lock_guard lock(mutex_);
            --open_requests_;
            changed_.notify_all();
        };
        const bool sent = send_response(fd, response, close_request);
        // Covers responses that broke off or were never meant to complete, for which send_response
        // may not have called it.
        close_request();
        if (!sent) return;
        // With Framing::Close the client learns the end of the body from the close itself, so the
        // connection cannot be reused.
        if (client_wants_close || response.framing == Framing::Close || response.ending != Ending::Complete) return;
    }
}

// Returns true only when the response went out in full and completely, so that the connection may
// carry another request.
bool LoopbackServer::send_response(int fd, const ScriptedResponse& response, const std::function<void()>& finishing) {
    if (!pause_for(response.pause_before_headers, stop_fd_)) return false;
    if (response.framing == Framing::Raw) {
        for (const auto& piece : response.pieces) {
            if (!pause_for(piece.pause_before, stop_fd_)) return false;
            // Runs on this connection's thread without mutex_ held. The stop signal does not
            // interrupt it, so a gate must return before the server's destructor can finish.
            if (piece.gate) piece.gate();
            if (!write_all(fd, piece.bytes, stop_fd_)) {
                note_client_closed();
                return false;
            }
        }
        finishing();
        return response.ending == Ending::Complete;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_phrase(response.status)) + "\r\n";
    for (const auto& [n, v] : response.headers) head += n + ": " + v + "\r\n";
    // Pieces of 3 and 4 bytes declare 7 with a normal ending and 8 with Reset or Hold.
    std::size_t total = 0;
    for (const auto& p : response.pieces) total += p.bytes.size();
    // One byte more than is sent, so a reset or held body is really unfinished.
    if (response.ending != Ending::Complete) ++total;
    switch (response.framing) {
        case Framing::ContentLength:
            head += "Content-Length: " + std::to_string(total) + "\r\n";
            break;
        case Framing::Chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case Framing::Close:
            head += "Connection: close\r\n";
            break;
        case Framing::Raw:
            break;
    }
    head += "\r\n";
    auto peer_gone = [&] {
        note_client_closed();
        return false;
    };
    const bool complete = response.ending == Ending::Complete;
    // Without chunks the last piece ends the body; a chunked body ends with its last chunk.
    const bool last_piece_ends = complete && response.framing != Framing::Chunked;
    // Without pieces the header block is the final write, so the request stops being open before
    // it.
    if (last_piece_ends && response.pieces.empty()) finishing();
    if (!write_all(fd, head, stop_fd_)) return peer_gone();
    for (std::size_t i = 0; i < response.pieces.size(); ++i) {
        const auto& piece = response.pieces[i];
        if (!pause_for(piece.pause_before, stop_fd_)) return false;
        if (piece.gate) piece.gate();
        if (last_piece_ends && i + 1 == response.pieces.size()) finishing();
        std::string bytes = piece.bytes;
        if (response.framing == Framing::Chunked) {
            // Only the bytes are skipped; the piece's pause and gate have already run.
            if (bytes.empty()) continue;  // an empty chunk would end the body
            char size[32];
            // Chunk sizes are hexadecimal: 26 bytes are framed as "1a", CRLF, the bytes and CRLF.
            std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            bytes = size + bytes + "\r\n";
        }
        if (!write_all(fd, bytes, stop_fd_)) return peer_gone();
    }
    switch (response.ending) {
        case Ending::Complete:
            if (response.framing != Framing::Chunked) return true;
            finishing();
            if (!write_all(fd, "0\r\n\r\n", stop_fd_)) return peer_gone();
            return true;
        case Ending::Reset: {
            // A reset drops data the peer has not read yet; give it a moment to read what was sent.
            if (!pause_for(std::chrono::milliseconds(50), stop_fd_)) return false;
            // Lingering on with a time of zero makes the close in the worker drop the connection
            // with a reset instead of an orderly end.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return false;
        }
        case Ending::Hold: {
            // Held open until the client goes away; the server notices the close.
            std::string ignored;
            while (read_more(fd, ignored, stop_fd_)) ignored.clear();
            // read_more fails both when the client goes away and when the server stops; only the
            // former may count as a client close.
            if (stopping(stop_fd_)) return false;
            return peer_gone();
        }
    }
    return true;
}

}  // namespace orvik::test
