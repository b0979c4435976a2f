// DeepSeek requests: the POST both operations send, the streamed reply and the one-piece reply.
#include "provider/deepseek/client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/client.hpp"
#include "http/secret_base.hpp"
#include "json/writer.hpp"
#include "provider/deepseek/request_body.hpp"
#include "provider/deepseek/response.hpp"
#include "provider/deepseek/stall_clock.hpp"
#include "provider/deepseek/stream_chunk.hpp"
#include "tokens/count.hpp"
#include "util/ascii.hpp"
#include "util/freed_memory.hpp"
#include "util/truncate.hpp"

namespace orvik::deepseek {

struct DeepSeekClient::State {
    std::string api_key;
    std::string model;
    std::string chat_completions_url;
    std::string beta_chat_completions_url;
    std::string beta_completions_url;
    std::string models_url;
    std::string balance_url;
    std::chrono::milliseconds stall_timeout{};
    std::chrono::milliseconds wait_limit{};
    std::string wait_limit_text;  // what a call that reaches it says
    std::size_t max_reply_bytes = kMaxReplyBytes;
    http::Client http;
    // Every call id this client has handed on: the daemon's one client keeps them for its life.
    mutable SeenCallIds seen_call_ids;
};

namespace {

using provider::ProviderEvent;

// A time-out names the setting when the wait limit, not the stall, ended the call.
ProviderError timed_out(const DeepSeekClient::State& s, const StallClock& clock) {
    return ProviderError::timeout(clock.waited_out() ? s.wait_limit_text : std::string());
}
using provider::ProviderItem;

constexpr std::size_t kLargeBody = std::size_t(4) << 20;

// The POST of both operations, up to the response status, judged by the
// reply's clock from the moment the request is out: until the first data
// event the status line, interim responses and headers are filler, so a
// server that drips them ends at the wait limit, and one that sends nothing
// at the stall limit.
Result<http::Response> send_chat(const DeepSeekClient::State& s, std::string body, StallClock& clock,
                                 std::stop_token stop) {
    // A line break in the key would smuggle extra headers into the request.
    if (!http::is_valid_header_value(s.api_key))
        return std::unexpected(AgentError(ProviderError::other("invalid API key: it contains a line break")));
    http::Request request;
    request.method = "POST";
    request.url = s.chat_completions_url;
    request.headers = {{"Authorization", "Bearer " + s.api_key},
                       {"User-Agent", std::string(kUserAgent)},
                       {"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.idle_timeout = s.stall_timeout;  // bounds the sending
    request.wake_interval = clock.wake_interval();
    request.watch = [&clock](http::Wake wake) {
        if (wake == http::Wake::Sent) {
            clock.restart();
            return true;
        }
        return clock.wake(StallClock::Clock::now(), wake == http::Wake::Bytes ? Arrival::Filler : Arrival::Nothing);
    };
    auto response = s.http.send(std::move(request), stop);
    if (!response) {
        if (response.error().kind == http::Error::Kind::Cancelled) return std::unexpected(AgentError::cancelled());
        if (response.error().is_timeout()) return std::unexpected(AgentError(timed_out(s, clock)));
        return std::unexpected(AgentError(provider_error_from_http(response.error())));
    }
    return std::move(*response);
}

// Why a successful reply cannot be an event stream, or nullopt when it is one:
// a proxy's or gateway's HTML page must not pass for an empty answer.
std::optional<std::string> not_an_event_stream(const http::Response& response) {
    const std::string_view value = response.header("Content-Type").value_or("");
    const std::string_view media = util::trim_ascii_space(value.substr(0, value.find(';')));
    if (util::ascii_iequal(media, "text/event-stream")) return std::nullopt;
    if (media.empty()) return "expected an event stream, got a reply without a content type";
    // The server's text, so only a short printable part of it.
    std::string shown;
    for (char c : util::prefix_bytes(media, 64)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return fmt::format("expected an event stream, got {}", shown);
}

// The streamed reply as a pulled state machine: nothing is sent before the
// first next(), and dropping it drops the transfer.
class ChatStream final : public async::Stream<ProviderItem> {
public:
    ChatStream(std::shared_ptr<const DeepSeekClient::State> state, std::string body)
        : state_(std::move(state)), body_(std::move(body)), decoder_(state_->max_reply_bytes, &state_->seen_call_ids) {}

    std::optional<ProviderItem> next() override {
        while (true) {
            if (this->interrupted()) return end();
            if (next_ < outbox_.size()) return ProviderItem(std::move(outbox_[next_++]));
            outbox_.clear();
            next_ = 0;
            if (error_) {
                AgentError error = std::move(*error_);
                end();
                return ProviderItem(std::unexpected(std::move(error)));
            }
            switch (phase_) {
                case Phase::NotStarted: {
                    const std::size_t sent = body_.size();
                    stall_.emplace(state_->stall_timeout, state_->wait_limit);
                    auto response = send_chat(*state_, std::move(body_), *stall_, this->stop_token());
                    body_ = {};
                    // A body of many megabytes (a long history) is gone now: its pages go back
                    // before the reply's buffers take fresh ones beside them.
                    if (sent >= kLargeBody) util::return_freed_memory();
                    if (!response) {
                        if (response.error().is<AgentError::Cancelled>()) return end();
                        error_ = std::move(response.error());
                        continue;
                    }
                    if (!response->is_success()) {
                        error_ =
                            AgentError(map_deepseek_http_error(*response, this->stop_token(), state_->stall_timeout));
                        continue;
                    }
                    if (auto wrong = not_an_event_stream(*response)) {
                        error_ = AgentError(ProviderError::invalid_response(std::move(*wrong)));
                        continue;
                    }
                    response_ = std::move(*response);
                    // The same clock goes on: until a data event, everything was filler.
                    response_->set_wake_interval(stall_->wake_interval());
                    phase_ = Phase::Reading;
                    return ProviderItem(ProviderEvent::started());
                }
                case Phase::Reading:
                    read_some();
                    continue;
                case Phase::Done:
                    return end();
            }
        }
    }

private:
    enum class Phase { NotStarted, Reading, Done };

    void read_some() {
        auto piece = response_->next_chunk(this->stop_token());
        if (!piece && piece.error().kind == http::Error::Kind::Timeout) {
            // Only a wake-up: the stall is the stall clock's to judge.
            if (!stall_->wake(StallClock::Clock::now(), Arrival::Nothing)) stalled();
            return;
        }
        if (!piece) {
            if (piece.error().kind == http::Error::Kind::Cancelled) {
                end();
                return;
            }
            error_ = AgentError(provider_error_from_http(piece.error()));
            response_.reset();
            return;
        }
        if (!*piece) {
            response_.reset();  // a finished body hands its connection back to the pool
            phase_ = Phase::Done;
            if (auto finished = decoder_.finish(outbox_); !finished) error_ = AgentError(finished.error());
            return;
        }
        const std::uint64_t events = decoder_.data_events();
        if (auto fed = decoder_.feed(**piece, outbox_); !fed) {
            error_ = AgentError(fed.error());
            response_.reset();
            return;
        }
        // Progress is a data line with content: keep-alive comments, blank
        // lines and chunk framing (an empty piece) only show the connection
        // lives, and a server trickling bytes of a line that never ends is
        // stalled as well.
        const Arrival arrival = decoder_.data_events() != events ? Arrival::Data
                                : (*piece)->empty() || (*piece)->find('\n') != std::string::npos ? Arrival::Filler
                                                                                                 : Arrival::Nothing;
        if (!stall_->wake(StallClock::Clock::now(), arrival)) stalled();
    }

    void stalled() {
        error_ = AgentError(timed_out(*state_, *stall_));
        response_.reset();
    }

    std::optional<ProviderItem> end() {
        phase_ = Phase::Done;
        response_.reset();
        outbox_.clear();
        next_ = 0;
        error_.reset();
        return std::nullopt;
    }

    std::shared_ptr<const DeepSeekClient::State> state_;
    std::string body_;
    Phase phase_ = Phase::NotStarted;
    std::optional<http::Response> response_;
    std::optional<StallClock> stall_;
    StreamDecoder decoder_;
    std::vector<ProviderEvent> outbox_;
    std::size_t next_ = 0;
    std::optional<AgentError> error_;
};

// The body of a one-piece reply. The service sends blank bytes while it thinks;
// progress is a byte that is not blank, judged by the same clock as a stream. A
// failed read (a stall, a lost connection) is retried like any other.
Result<std::string> read_one_piece(const DeepSeekClient::State& s, http::Response& response, StallClock& clock,
                                   std::stop_token stop) {
    response.set_wake_interval(clock.wake_interval());
    std::string body;
    while (true) {
        auto piece = response.next_chunk(stop);
        if (!piece && piece.error().kind == http::Error::Kind::Timeout) {
            if (!clock.wake(StallClock::Clock::now(), Arrival::Nothing))
                return std::unexpected(AgentError(timed_out(s, clock)));
            continue;
        }
        if (!piece) {
            if (piece.error().kind == http::Error::Kind::Cancelled) return std::unexpected(AgentError::cancelled());
            return std::unexpected(AgentError(provider_error_from_http(piece.error())));
        }
        if (!*piece) return body;
        const std::string& bytes = **piece;
        if (bytes.size() > s.max_reply_bytes - body.size())
            return std::unexpected(AgentError(ProviderError::invalid_response(reply_too_large(s.max_reply_bytes))));
        body += bytes;
        const Arrival arrival =
            bytes.find_first_not_of(" \t\r\n") != std::string::npos ? Arrival::Data : Arrival::Filler;
        if (!clock.wake(StallClock::Clock::now(), arrival))
            return std::unexpected(AgentError(timed_out(s, clock)));
    }
}

}  // namespace

std::string configured_base_url() {
    const char* override_url = std::getenv(std::string(kBaseUrlVariable).c_str());
    return override_url && *override_url ? std::string(override_url) : std::string(kDefaultBaseUrl);
}

namespace {

// A limit shortened when a test asks for it; anything else than a whole number
// of milliseconds within `limit` leaves none.
std::optional<std::chrono::milliseconds> shortened_for_tests(std::string_view variable, std::chrono::milliseconds limit) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (!value || !*value) return std::nullopt;
    std::int64_t ms = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, ms);
    if (error != std::errc{} || stop != end || ms <= 0 || ms > limit.count()) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<std::chrono::milliseconds> wait_limit_for_tests() {
    return shortened_for_tests(kTestWaitVariable, kDefaultWaitLimit);
}

std::expected<DeepSeekConfig, std::string> deepseek_config_with_defaults(std::string api_key, std::string model) {
    std::string base = configured_base_url();
    // The URL itself is not repeated: it may hold a password.
    if (base != kDefaultBaseUrl && !http::is_valid_url(base))
        return std::unexpected(fmt::format("refusing {}: it is not a valid URL", kBaseUrlVariable));
    if (base != kDefaultBaseUrl && !http::may_carry_secret(base))
        return std::unexpected(fmt::format(
            "refusing {}: it receives the API key, so it must use https, or http on a loopback host",
            kBaseUrlVariable));
    DeepSeekConfig config{std::move(api_key), std::move(model), std::move(base)};
    config.stall_timeout = shortened_for_tests(kTestStallVariable, kStreamStallTimeout).value_or(kStreamStallTimeout);
    config.wait_limit = wait_limit_for_tests().value_or(kDefaultWaitLimit);
    if (wait_limit_for_tests()) config.wait_limit_setting = std::string(kTestWaitVariable);
    return config;
}

DeepSeekClient::DeepSeekClient(DeepSeekConfig config) {
    auto state = std::make_shared<State>();
    state->chat_completions_url = join_base_url(config.base_url, "v1", "chat/completions");
    state->beta_chat_completions_url = join_base_url(config.base_url, "beta", "chat/completions");
    state->beta_completions_url = join_base_url(config.base_url, "beta", "completions");
    state->models_url = join_base_url(config.base_url, "v1", "models");
    state->balance_url = join_base_url(config.base_url, "v1", "user/balance");
    state->api_key = std::move(config.api_key);
    state->model = std::move(config.model);
    state->stall_timeout = config.stall_timeout;
    state->wait_limit = config.wait_limit;
    const double seconds = std::chrono::duration<double>(config.wait_limit).count();
    state->wait_limit_text = config.wait_limit_setting.empty()
                                 ? fmt::format("no data for {:g} s", seconds)
                                 : fmt::format("no data for {:g} s: {}", seconds, config.wait_limit_setting);
    state->max_reply_bytes = config.max_reply_bytes;
    state_ = std::move(state);
}

DeepSeekClient new_deepseek_client(DeepSeekConfig config) { return DeepSeekClient(std::move(config)); }

const std::string& DeepSeekClient::model() const noexcept { return state_->model; }
const std::string& DeepSeekClient::api_key() const noexcept { return state_->api_key; }
const std::string& DeepSeekClient::chat_completions_url() const noexcept { return state_->chat_completions_url; }
const std::string& DeepSeekClient::beta_chat_completions_url() const noexcept {
    return state_->beta_chat_completions_url;
}
const std::string& DeepSeekClient::beta_completions_url() const noexcept { return state_->beta_completions_url; }
const std::string& DeepSeekClient::models_url() const noexcept { return state_->models_url; }
const std::string& DeepSeekClient::balance_url() const noexcept { return state_->balance_url; }

provider::ProviderStream DeepSeekClient::stream(provider::ChatRequest request) const {
    return std::make_unique<ChatStream>(state_, write_deepseek_request_body(state_->model, request, true));
}

provider::ProviderStream DeepSeekClient::stream_with_history(std::span<const Message> history,
                                                             provider::ChatRequest request) const {
    return std::make_unique<ChatStream>(state_,
                                        write_deepseek_request_body(state_->model, history, request, true));
}

Result<provider::ChatResponse> DeepSeekClient::complete(provider::ChatRequest request, std::stop_token stop) const {
    StallClock clock(state_->stall_timeout, state_->wait_limit);
    auto response = send_chat(*state_, write_deepseek_request_body(state_->model, request, false), clock, stop);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->is_success()) {
        ProviderError error = map_deepseek_http_error(*response, stop, state_->stall_timeout);
        if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
        return std::unexpected(AgentError(std::move(error)));
    }
    auto bytes = read_one_piece(*state_, *response, clock, stop);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto parsed = parse_json_text(*bytes);
    if (!parsed)
        return std::unexpected(
            AgentError(ProviderError::invalid_response("error decoding response body: " + parsed.error())));
    auto reply = parse_deepseek_response(*parsed);
    if (!reply) return std::unexpected(AgentError(std::move(reply.error())));
    for (auto& block : reply->message.blocks)
        if (auto* call = std::get_if<ToolCall>(&block)) call->id = state_->seen_call_ids.claim(std::move(call->id));
    return std::move(*reply);
}

std::uint64_t DeepSeekClient::count_tokens(std::string_view text) const { return tokens::count_tokens(text); }

}  // namespace orvik::deepseek
