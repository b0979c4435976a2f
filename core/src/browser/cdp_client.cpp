// The DevTools protocol client. Beast's asynchronous operations run on the
// caller's thread, inside cdp_call only: a call that gives up (stop, time-out)
// leaves its read pending, and the next call picks up whatever it delivers.
#include "browser/cdp_client.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "browser/util.hpp"
#include "http/url.hpp"
#include "json/strict_reader.hpp"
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

// Pop-up pages a session keeps open; later ones are closed as they appear.
constexpr std::size_t kMaxPopups = 3;
// How long a command sent on the side (its reply is skipped) may take to go out.
constexpr std::chrono::seconds kSideWriteWait{1};
constexpr std::chrono::milliseconds kDialogRetry{250};
constexpr std::size_t kMaxContexts = 64;

std::string command_text(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
    return fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, nlohmann::json(std::string(method)).dump(),
                       params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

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
    std::set<std::string> popups;  // open pop-up targets
    // A dismissal sent as the dialog's event arrives can come too early to
    // take; it is sent again while the dialog stays open.
    bool dialog_open = false;
    // A beforeunload dialog is accepted: dismissing it would cancel the navigation.
    bool dialog_accept = false;
    // Isolated world contexts by id, with their system-unique ids.
    std::map<std::int64_t, std::string> isolated_contexts;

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

    // Writes one text frame, after any write an earlier call left pending.
    Wait write_frame(std::string text, Clock::time_point deadline, const std::stop_token& stop) {
        if (writing) {
            if (const Wait w = run_until([&] { return !writing; }, deadline, stop); w != Wait::Done) return w;
        }
        outgoing = std::move(text);
        writing = true;
        write_error = {};
        ws.text(true);
        ws.async_write(net::buffer(outgoing), [this](beast::error_code ec, std::size_t) {
            writing = false;
            write_error = ec;
        });
        return run_until([&] { return !writing; }, deadline, stop);
    }

    // A command whose reply nobody waits for: a later read skips it by id. A
    // write not done in time goes out before the next command.
    void side_command(std::string_view method, const nlohmann::json& params) {
        write_frame(command_text(next_id++, method, params), Clock::now() + kSideWriteWait, {});
    }

    // What a hostile page could wedge the session with is undone as its event arrives.
    void on_event(const std::string& method, const nlohmann::json& params) {
        if (method == "Page.javascriptDialogClosed") {
            dialog_open = false;
            return;
        }
        if (method == "Runtime.executionContextsCleared") {
            isolated_contexts.clear();
            return;
        }
        if (!params.is_object()) return;
        if (method == "Page.javascriptDialogOpening") {
            dialog_open = true;
            const auto type = params.find("type");
            dialog_accept = type != params.end() && *type == "beforeunload";
            side_command("Page.handleJavaScriptDialog", {{"accept", dialog_accept}});
            return;
        }
        if (method == "Runtime.executionContextCreated" || method == "Runtime.executionContextDestroyed") {
            note_context(method, params);
            return;
        }
        if (method == "Target.targetDestroyed") {
            if (const auto id = params.find("targetId"); id != params.end() && id->is_string())
                popups.erase(id->get<std::string>());
            return;
        }
        if (method != "Target.targetCreated") return;
        const auto info = params.find("targetInfo");
        if (info == params.end() || !info->is_object()) return;
        const auto type = info->find("type"), id = info->find("targetId"), opener = info->find("openerId");
        if (type == info->end() || *type != "page" || id == info->end() || !id->is_string() ||
            opener == info->end() || !opener->is_string() || opener->get_ref<const std::string&>().empty())
            return;
        popups.insert(id->get<std::string>());
        if (popups.size() <= kMaxPopups) return;
        side_command("Target.closeTarget", {{"targetId", *id}});
        popups.erase(id->get<std::string>());
    }

    void note_context(const std::string& method, const nlohmann::json& params) {
        if (method == "Runtime.executionContextDestroyed") {
            if (const auto id = params.find("executionContextId"); id != params.end() && id->is_number_integer())
                isolated_contexts.erase(id->get<std::int64_t>());
            return;
        }
        const auto context = params.find("context");
        if (context == params.end() || !context->is_object()) return;
        const auto id = context->find("id"), unique = context->find("uniqueId"), aux = context->find("auxData");
        if (id == context->end() || !id->is_number_integer() || unique == context->end() || !unique->is_string() ||
            aux == context->end() || !aux->is_object())
            return;
        if (const auto type = aux->find("type"); type == aux->end() || *type != "isolated") return;
        // Worlds of documents long gone, should their events be missed, must not pile up.
        if (isolated_contexts.size() >= kMaxContexts) isolated_contexts.erase(isolated_contexts.begin());
        isolated_contexts.insert_or_assign(id->get<std::int64_t>(), unique->get<std::string>());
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

std::optional<std::string> CdpClient::isolated_context(std::int64_t id) const {
    const auto it = impl_->isolated_contexts.find(id);
    if (it == impl_->isolated_contexts.end()) return std::nullopt;
    return it->second;
}

bool CdpClient::is_live_context(std::string_view unique_id) const {
    for (const auto& [id, unique] : impl_->isolated_contexts)
        if (unique == unique_id) return true;
    return false;
}

Result<CdpClient> CdpClient::connect(std::string_view ws_url, std::stop_token stop) {
    const auto fail = [](std::string_view why) {
        return std::unexpected(AgentError::tool_execution("BrowserStart", fmt::format("failed to connect CDP websocket: {}", why)));
    };
    const auto url = http::parse_url(ws_url, {.any_scheme = true});
    if (!url) return fail(url.error());
    const std::string& scheme = url->scheme;
    std::string host = url->host;
    const std::string port = std::to_string(url->port.value_or(80));
    std::string path = url->path;
    if (url->query) path += "?" + *url->query;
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

    // A page still busy when the call gives up is stopped, so the next call is answered.
    const auto give_up = [&](Wait w) {
        m.side_command("Runtime.terminateExecution", nlohmann::json::object());
        // A page that was idle would lose its next script instead: this one takes that.
        m.side_command("Runtime.evaluate", {{"expression", "0"}});
        return std::unexpected(gave_up(w));
    };
    if (const Wait w = m.write_frame(command_text(id, method, params), deadline, stop); w != Wait::Done)
        return std::unexpected(gave_up(w));
    if (m.write_error) {
        return std::unexpected(
            browser_io_error(fmt::format("failed to send CDP command `{}`: {}", method, m.write_error.message())));
    }

    for (;;) {
        if (!m.frame) {
            if (!m.reading) m.start_read();
            Wait w = Wait::TimedOut;
            while (true) {
                const auto slice = m.dialog_open ? std::min(deadline, Clock::now() + kDialogRetry) : deadline;
                w = m.run_until([&] { return m.frame.has_value(); }, slice, stop);
                if (w != Wait::TimedOut || !m.dialog_open || Clock::now() >= deadline) break;
                m.side_command("Page.handleJavaScriptDialog", {{"accept", m.dialog_accept}});
            }
            if (w != Wait::Done) return give_up(w);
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
        auto parsed = orvik::json::parse_strict(frame.text, orvik::json::kOutsideText);
        if (!parsed)
            return std::unexpected(
                browser_io_error(fmt::format("invalid CDP JSON response: {}", parsed.error().to_string())));
        nlohmann::json reply = std::move(*parsed);
        if (!reply.is_object()) continue;
        const auto reply_id = reply.find("id");
        if (reply_id == reply.end()) {
            const auto event = reply.find("method");
            const auto params = reply.find("params");
            if (event != reply.end() && event->is_string())
                m.on_event(event->get_ref<const std::string&>(), params == reply.end() ? nlohmann::json() : *params);
            continue;
        }
        if (!reply_id->is_number_integer()) continue;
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
