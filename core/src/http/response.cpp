// A response whose body is pulled piece by piece, from libcurl or from a plain exchange.
#include "http/curl_transfer.hpp"

#include <utility>

#include "util/ascii.hpp"

namespace orvik::http {

// Hands out a response's body on demand, with its status and headers beside it. next_chunk
// forwards to the plain exchange when the transfer has one, and otherwise pumps libcurl until body
// bytes are pending; read_all and read_up_to loop over it. Callers must keep its answers apart: an
// error, no value at the end of the body, or a piece, which may be empty while the body goes on.
// Without a transfer the body ends at once.
Response::Response(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const noexcept { return t_ ? t_->status : 0; }
const std::vector<Header>& Response::headers() const noexcept {
    static const std::vector<Header> none;
    return t_ ? t_->headers : none;
}
const std::string& Response::effective_url() const noexcept {
    static const std::string none;
    return t_ ? t_->effective_url : none;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    // The first match wins. The view points into the stored header and must not outlive it.
    for (const auto& h : headers())
        if (util::ascii_iequal(h.name, name)) return h.value;
    return std::nullopt;
}

void Response::set_idle_timeout(std::optional<std::chrono::milliseconds> limit) {
    if (!t_) return;
    if (t_->plain) t_->plain->set_idle_timeout(limit);
    t_->request.idle_timeout = limit;
}

void Response::set_wake_interval(std::chrono::milliseconds interval) {
    if (!t_) return;
    if (t_->plain) t_->plain->set_wake_interval(interval);
    t_->wake_interval = interval;
}

Result<std::optional<std::string>, Error> Response::next_chunk(std::stop_token stop) {
    if (!t_) return std::optional<std::string>{};
    if (t_->plain) return t_->plain->next_piece(stop);
    if (t_->pending.empty() && !t_->finished && !t_->trailers) {
        t_->bytes_since_wake = false;
        auto pumped = t_->pump(stop, [t = t_.get()] { return !t->pending.empty() || t->trailers; }, t_->wake_interval);
        if (!pumped) return std::unexpected(pumped.error());
        // True here means there is no body to hand out yet: bytes seen since the flag was cleared
        // give an empty piece, so the caller regains control; none gives the timeout.
        if (*pumped) {
            if (t_->bytes_since_wake) return std::optional<std::string>(std::string());
            return std::unexpected(Error{Error::Kind::Timeout, "operation timed out: no data received"});
        }
    }
    // Pending bytes go out before the result is looked at, so data received ahead of a failure
    // reaches the caller first and the error follows on a later call.
    if (!t_->pending.empty()) {
        std::string piece;
        piece.swap(t_->pending);
        return std::optional<std::string>(std::move(piece));
    }
    // The body ended at its trailers; dropping the response closes the connection.
    if (t_->trailers) return std::optional<std::string>{};
    if (t_->result != CURLE_OK) return std::unexpected(t_->error());
    return std::optional<std::string>{};
}

Result<std::string, Error> Response::read_all(std::stop_token stop) {
    std::string body;
    while (true) {
        auto piece = next_chunk(stop);
        if (!piece) return std::unexpected(piece.error());
        if (!*piece) return body;
        body += **piece;
    }
}

Result<std::string, Error> Response::read_up_to(std::size_t limit, std::stop_token stop) {
    std::string body;
    while (body.size() < limit) {
        auto piece = next_chunk(stop);
        if (!piece) return std::unexpected(piece.error());
        if (!*piece) break;
        body += **piece;
    }
    // The last piece may overshoot: with limit 10, pieces of 8 and 8 make 16, and a later read
    // does not see the 6 bytes cut here.
    if (body.size() > limit) body.resize(limit);
    return body;
}

}  // namespace orvik::http
