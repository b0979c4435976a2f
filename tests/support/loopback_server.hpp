// A scripted HTTP/1.1 server on 127.0.0.1 for tests: canned responses, recorded requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvik::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path with query, as on the request line
    HeaderList headers;
    std::string body;

    // The first header of that name, compared without ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct BodyPiece {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
    // Called on the server's thread before the piece is sent; a test blocks in
    // it to send in lockstep with what the client has shown.
    std::function<void()> gate{};
};

// How the body is delimited: Content-Length, chunked (one chunk per piece) or
// by closing the connection. Raw sends the pieces as they are, with no status
// line or headers of its own: a script of bytes for faults of the framing.
enum class Framing { ContentLength, Chunked, Close, Raw };
// What happens after the last piece: a normal end, a TCP reset, or the
// connection held open until the client closes it (the server records that it
// noticed). With Reset or Hold a chunked body gets no last chunk and a
// Content-Length body declares one byte more than it sends.
enum class Ending { Complete, Reset, Hold };

struct ScriptedResponse {
    int status = 200;
    HeaderList headers;
    std::vector<BodyPiece> pieces;
    Framing framing = Framing::ContentLength;
    Ending ending = Ending::Complete;
    std::chrono::milliseconds pause_before_headers{0};

    static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
    static ScriptedResponse json(int status, const nlohmann::json& body);
    // A text/event-stream reply, chunked, one chunk per piece.
    static ScriptedResponse sse(std::vector<std::string> pieces);
    // The bytes of `pieces` as they are, each after its pause (Framing::Raw).
    static ScriptedResponse raw(std::vector<BodyPiece> pieces);

    ScriptedResponse& header(std::string name, std::string value);
    // Waits `pause` before every piece.
    ScriptedResponse& paced(std::chrono::milliseconds pause);
    ScriptedResponse& framed(Framing f) {
        framing = f;
        return *this;
    }
    ScriptedResponse& ended(Ending e) {
        ending = e;
        return *this;
    }
};

// Listens on 127.0.0.1 at a free port from construction, serves each
// connection on its own thread (keep-alive), and stops everything in its
// destructor. Queued responses are given out in order; once the queue is
// empty the handler answers, and without one a 404. A chat-completions
// request whose tool messages break the pairing rule gets the 400 a real
// service gives instead (and takes nothing from the queue).
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    void enqueue(ScriptedResponse response);
    void set_handler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    // The 400 messages given to chat requests that broke the tool pairing rule.
    std::vector<std::string> faulty_chat_requests() const;
    std::size_t request_count() const;
    std::size_t connections_accepted() const;
    // Requests received whose response is not yet sent in full, now and at
    // the most ever: how many calls a client had in flight at once.
    std::size_t open_requests() const;
    std::size_t max_open_requests() const;
    // Waits until `count` requests are open at once.
    bool wait_for_open_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until the server has seen `count` connections closed by the
    // client while it was still sending or holding a response.
    bool wait_for_client_close(std::size_t count = 1,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void accept_loop();
    void serve(int fd);
    ScriptedResponse next_response(const RecordedRequest& request);
    // `finishing` runs just before the write that completes a complete response.
    bool send_response(int fd, const ScriptedResponse& response, const std::function<void()>& finishing);
    void note_client_closed();

    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ScriptedResponse> queue_;
    std::function<ScriptedResponse(const RecordedRequest&)> handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> faulty_chat_requests_;
    std::size_t connections_ = 0;
    std::size_t client_closes_ = 0;
    std::size_t open_requests_ = 0;
    std::size_t max_open_requests_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace orvik::test
