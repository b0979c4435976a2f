// The DevTools protocol client. Beast's asynchronous operations run on the
// caller's thread, inside cdp_call only: a call that gives up (stop, time-out)
// leaves its read pending, and the next call picks up whatever it delivers.
#include "browser/cdp_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browser/util.hpp"
#include "json/nesting.hpp"
#include "util/utf8.hpp"

namespace orvik::browser {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Large enough for a screenshot of a big viewport as base64 text.
constexpr std::size_t kMessageLimit = std::size_t(256) << 20;

enum class Wait { Done, TimedOut, Stopped };

}  // namespace

struct CdpClient::Impl {
    // Nested, not in the anonymous namespace: Impl has external linkage.
    struct Frame {
        beast::error_code error;
        std::string text;
    };

    net::io_context ioc{1};
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    bool reading = false;
    std::optional<Frame> frame;
    bool writing = false;
    beast::error_code write_error;
    std::string outgoing;  // alive while its write is pending
    std::uint64_t next_id = 1;
    std::chrono::milliseconds timeout = kCallTimeout;

    ~Impl() {
        beast::error_code ignored;
        ws.next_layer().close(ignored);
    }

    // Runs handlers on this thread until `done`, the deadline or a stop request.
    template <class Pred>
    Wait run_until(Pred done, Clock::time_point deadline, const std::stop_token& stop) {
        std::stop_callback wake(stop, [this] { ioc.stop(); });
        while (!done()) {
            if (stop.stop_requested()) return Wait::Stopped;
            if (Clock::now() >= deadline) return Wait::TimedOut;
            if (ioc.stopped()) ioc.restart();
            ioc.run_one_until(deadline);
        }
        return Wait::Done;
    }

    void start_read() {
        reading = true;
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            Frame f{ec, {}};
            if (!ec) {
                const auto data = buffer.cdata();
                std::string_view bytes(static_cast<const char*>(data.data()), data.size());
                f.text = ws.got_text() ? std::string(bytes) : util::from_utf8_lossy(bytes);
            }
            buffer.consume(buffer.size());
            frame = std::move(f);
        });
    }
};

CdpClient::CdpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpClient::CdpClient(CdpClient&&) noexcept = default;
CdpClient& CdpClient::operator=(CdpClient&&) noexcept = default;
CdpClient::~CdpClient() = default;

std::uint64_t CdpClient::next_id() const noexcept { return impl_->next_id; }
void CdpClient::set_call_timeout(std::chrono::milliseconds timeout) noexcept { impl_->timeout = timeout; }

Result<CdpClient> CdpClient::connect(std::string_view ws_url, std::stop_token stop) {
    const auto fail = [](std::string_view why) {
        return std::unexpected(AgentError::tool_execution("BrowserStart", fmt::format("failed to connect CDP websocket: {}", why)));
    };
    CURLU* url = curl_url();
    if (!url) return fail("out of memory");
    std::string host, port, target;
    const auto part = [url](CURLUPart which, std::string& out, unsigned flags = 0) {
        char* value = nullptr;
        const CURLUcode rc = curl_url_get(url, which, &value, flags);
        if (rc == CURLUE_OK) out = value;
        curl_free(value);
        return rc;
    };
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, std::string(ws_url).c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string scheme;
    if (rc == CURLUE_OK) rc = part(CURLUPART_SCHEME, scheme);
    if (rc == CURLUE_OK) rc = part(CURLUPART_HOST, host);
    if (rc == CURLUE_OK && part(CURLUPART_PORT, port) != CURLUE_OK) port = "80";
    std::string path = "/", query;
    if (rc == CURLUE_OK) part(CURLUPART_PATH, path);
    if (rc == CURLUE_OK && part(CURLUPART_QUERY, query) == CURLUE_OK) path += "?" + query;
    curl_url_cleanup(url);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    if (scheme != "ws") return fail(fmt::format("unsupported URL scheme `{}`", scheme));
    const std::string host_header = host + ":" + port;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    tcp::resolver resolver(impl->ioc);
    const auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return fail(ec.message());

    const auto deadline = Clock::now() + impl->timeout;
    bool done = false;
    net::async_connect(impl->ws.next_layer(), endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    Wait w = impl->run_until([&] { return done; }, deadline, stop);
    if (w == Wait::Done && !ec) {
        done = false;
        impl->ws.read_message_max(kMessageLimit);
        impl->ws.async_handshake(host_header, path, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        w = impl->run_until([&] { return done; }, deadline, stop);
    }
    if (w == Wait::Stopped) return std::unexpected(AgentError::cancelled());
    if (w == Wait::TimedOut) return fail("timed out");
    if (ec) return fail(ec.message());
    return CdpClient(std::move(impl));
}

Result<nlohmann::json> cdp_call(CdpClient& client, std::string_view method, const nlohmann::json& params,
                                std::stop_token stop) {
    auto& m = *client.impl_;
    const std::uint64_t id = m.next_id++;
    const auto deadline = Clock::now() + m.timeout;
    const auto gave_up = [&](Wait w) -> AgentError {
        if (w == Wait::Stopped) return AgentError::cancelled();
        return browser_io_error(fmt::format("timed out waiting for CDP `{}` response", method));
    };

    // A write that an earlier call abandoned goes out first.
    if (m.writing) {
        if (const Wait w = m.run_until([&] { return !m.writing; }, deadline, stop); w != Wait::Done)
            return std::unexpected(gave_up(w));
    }
    m.outgoing = fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, nlohmann::json(std::string(method)).dump(),
                             params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    m.writing = true;
    m.write_error = {};
    m.ws.text(true);
    m.ws.async_write(net::buffer(m.outgoing), [&m](beast::error_code ec, std::size_t) {
        m.writing = false;
        m.write_error = ec;
    });
    if (const Wait w = m.run_until([&] { return !m.writing; }, deadline, stop); w != Wait::Done)
        return std::unexpected(gave_up(w));
    if (m.write_error) {
        return std::unexpected(
            browser_io_error(fmt::format("failed to send CDP command `{}`: {}", method, m.write_error.message())));
    }

    for (;;) {
        if (!m.frame) {
            if (!m.reading) m.start_read();
            if (const Wait w = m.run_until([&] { return m.frame.has_value(); }, deadline, stop); w != Wait::Done)
                return std::unexpected(gave_up(w));
        }
        auto frame = std::move(*m.frame);
        m.frame.reset();
        if (frame.error == websocket::error::closed) return std::unexpected(browser_io_error("CDP websocket closed"));
        if (frame.error == net::error::eof || frame.error == beast::http::error::end_of_stream) {
            return std::unexpected(browser_io_error(fmt::format("CDP websocket ended before `{}` completed", method)));
        }
        if (frame.error) {
            return std::unexpected(browser_io_error(
                fmt::format("failed reading CDP response for `{}`: {}", method, frame.error.message())));
        }
        if (orvik::json::nests_deeper_than(frame.text))
            return std::unexpected(browser_io_error(fmt::format("invalid CDP JSON response: {}", orvik::json::too_deep_text())));
        nlohmann::json reply;
        try {
            reply = nlohmann::json::parse(frame.text);
        } catch (const nlohmann::json::parse_error& e) {
            return std::unexpected(browser_io_error(fmt::format("invalid CDP JSON response: {}", e.what())));
        }
        if (!reply.is_object()) continue;
        const auto reply_id = reply.find("id");
        if (reply_id == reply.end() || !reply_id->is_number_integer()) continue;
        if (reply_id->is_number_unsigned() ? reply_id->get<std::uint64_t>() != id
                                           : reply_id->get<std::int64_t>() < 0 ||
                                                 static_cast<std::uint64_t>(reply_id->get<std::int64_t>()) != id) {
            continue;
        }
        if (const auto error = reply.find("error"); error != reply.end()) {
            return std::unexpected(browser_io_error(fmt::format(
                "CDP `{}` failed: {}", method, error->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
        }
        const auto result = reply.find("result");
        return result == reply.end() ? nlohmann::json() : std::move(*result);
    }
}

}  // namespace orvik::browser
