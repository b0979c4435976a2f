// The DevTools client against a scripted WebSocket peer on loopback.
#include "browser/cdp_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvik::browser {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

// What a script can do with the connection after a command arrived.
struct Peer {
    websocket::stream<tcp::socket>& ws;
    void text(const std::string& s) {
        ws.text(true);
        ws.write(net::buffer(s));
    }
    void binary(const std::string& s) {
        ws.binary(true);
        ws.write(net::buffer(s));
    }
    void close() { ws.close(websocket::close_code::normal); }
    void drop() { ws.next_layer().shutdown(tcp::socket::shutdown_both); }
    void reply(std::uint64_t id, const json& result) { text(json{{"id", id}, {"result", result}}.dump()); }
};

// One page target: accepts one WebSocket client and runs the script on every command it sends.
class FakeDevTools {
public:
    using Script = std::function<void(Peer&, const json&)>;
    explicit FakeDevTools(Script script) : script_(std::move(script)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDevTools() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
        }
        thread_.join();
    }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/page/ABC";
    }
    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    bool handshake_had(beast::http::field field) const {
        std::lock_guard lock(mutex_);
        return upgrade_.find(field) != upgrade_.end();
    }
    std::string handshake_target() const {
        std::lock_guard lock(mutex_);
        return std::string(upgrade_.target());
    }

private:
    void serve() {
        beast::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            socket_fd_ = socket.native_handle();
        }
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> upgrade;
        beast::http::read(socket, buffer, upgrade, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            upgrade_ = upgrade;
        }
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.read_message_max(std::size_t(256) << 20);
        ws.accept(upgrade, ec);
        Peer peer{ws};
        while (!ec) {
            beast::flat_buffer message;
            ws.read(message, ec);
            if (ec) break;
            const std::string text = beast::buffers_to_string(message.data());
            {
                std::lock_guard lock(mutex_);
                commands_.push_back(text);
            }
            try {
                script_(peer, json::parse(text));
            } catch (const std::exception&) {
                break;
            }
        }
    }

    Script script_;
    net::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
    mutable std::mutex mutex_;
    int socket_fd_ = -1;
    std::vector<std::string> commands_;
    beast::http::request<beast::http::string_body> upgrade_;
};

std::string display(const Result<json>& result) { return result ? result->dump() : result.error().display(); }

TEST(CdpClient, RepliesFoundByIdPastEventsStaleRepliesAndOddFrames) {
    FakeDevTools peer([](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        switch (id) {
            case 1:
                p.text(R"({"method":"Page.loadEventFired","params":{"timestamp":1}})");
                p.text(R"({"method":"Runtime.consoleAPICalled","params":{}})");
                p.text(R"({"id":0,"result":{"stale":true}})");
                p.text(R"({"id":"1","result":"string id"})");
                p.text(R"({"id":1.0,"result":"fractional id"})");
                p.text(R"([1,2])");
                p.reply(1, {{"frameId", "F"}});
                break;
            case 2: p.text(R"({"id":2})"); break;
            case 3: p.reply(3, json::object()); break;
            case 4: p.text(R"({"id":4,"error":{"message":"Cannot navigate","code":-32000}})"); break;
            case 5: p.binary(R"({"id":5,"result":"bin)" "\xff" R"("})"); break;
            case 6:
                p.text("not json");
                p.reply(6, "too late");
                break;
            // A value this deep would overflow the stack when it is copied or written.
            case 7: p.text(R"({"id":7,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}"); break;
            default: p.reply(id, "usable"); break;
        }
    });
    auto client = CdpClient::connect(peer.url());
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(client->next_id(), 1u);
    EXPECT_EQ(display(cdp_call(*client, "Page.enable", json::object())), R"({"frameId":"F"})");
    EXPECT_EQ(display(cdp_call(*client, "A.b", json::object())), "null");
    EXPECT_EQ(display(cdp_call(*client, "A.c", json::object())), "{}");
    EXPECT_EQ(display(cdp_call(*client, "Page.navigate", {{"url", "http://x/"}})),
              R"(tool `Browser` failed: CDP `Page.navigate` failed: {"code":-32000,"message":"Cannot navigate"})");
    EXPECT_EQ(display(cdp_call(*client, "A.d", json::object())), "\"bin\xef\xbf\xbd\"");
    const auto not_json = display(cdp_call(*client, "A.e", json::object()));
    EXPECT_TRUE(not_json.starts_with("tool `Browser` failed: invalid CDP JSON response: ")) << not_json;
    EXPECT_EQ(display(cdp_call(*client, "A.f", json::object())),
              "tool `Browser` failed: invalid CDP JSON response: recursion limit exceeded at line 1 column 145");
    EXPECT_EQ(display(cdp_call(*client, "A.g", json::object())), R"("usable")");
    EXPECT_EQ(client->next_id(), 9u);

    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_EQ(commands[0], R"({"id":1,"method":"Page.enable","params":{}})");
    EXPECT_EQ(commands[3], R"({"id":4,"method":"Page.navigate","params":{"url":"http://x/"}})");
    EXPECT_FALSE(peer.handshake_had(beast::http::field::origin)) << "Chromium refuses handshakes with an Origin";
    EXPECT_EQ(peer.handshake_target(), "/devtools/page/ABC");
}

TEST(CdpClient, CloseFrameAndLostConnection) {
    {
        FakeDevTools peer([](Peer& p, const json&) { p.close(); });
        auto client = CdpClient::connect(peer.url());
        ASSERT_TRUE(client);
        EXPECT_EQ(display(cdp_call(*client, "Page.enable", json::object())), "tool `Browser` failed: CDP websocket closed");
        const auto later = display(cdp_call(*client, "Page.enable", json::object()));
        EXPECT_TRUE(later.starts_with("tool `Browser` failed: failed to send CDP command `Page.enable`: ")) << later;
        EXPECT_EQ(client->next_id(), 3u) << "a failed command still used its id";
    }
    FakeDevTools peer([](Peer& p, const json&) { p.drop(); });
    auto client = CdpClient::connect(peer.url());
    ASSERT_TRUE(client);
    EXPECT_EQ(display(cdp_call(*client, "Runtime.evaluate", json::object())),
              "tool `Browser` failed: CDP websocket ended before `Runtime.evaluate` completed");
}

// A hung page gives up after the bound; its late reply is skipped and the session goes on.
TEST(CdpClient, BoundedWaitAndStopLeaveTheConnectionUsable) {
    FakeDevTools peer([](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        if (command["method"] == "A.b") {
            for (std::uint64_t earlier = 1; earlier < id; ++earlier) p.reply(earlier, "late");
            p.reply(id, "on time");
        }
    });
    auto client = CdpClient::connect(peer.url());
    ASSERT_TRUE(client);
    client->set_call_timeout(std::chrono::milliseconds(300));
    EXPECT_EQ(display(cdp_call(*client, "Runtime.evaluate", json::object())),
              "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");

    std::stop_source stop;
    client->set_call_timeout(std::chrono::minutes(5));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    auto stopped = cdp_call(*client, "Runtime.evaluate", json::object(), stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is<AgentError::Cancelled>());
    EXPECT_EQ(display(cdp_call(*client, "A.b", json::object())), R"("on time")");
    // Each call that gave up stopped the page's script, so a busy page answers the next one.
    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_NE(commands[1].find("Runtime.terminateExecution"), std::string::npos) << commands[1];
    EXPECT_NE(commands[4].find("Runtime.terminateExecution"), std::string::npos) << commands[4];
}

TEST(CdpClient, ScreenshotSizedReplies) {
    const std::string big(8u << 20, 'A');
    FakeDevTools peer([&](Peer& p, const json& command) { p.reply(command["id"], {{"data", big}}); });
    auto client = CdpClient::connect(peer.url());
    ASSERT_TRUE(client);
    auto result = cdp_call(*client, "Page.captureScreenshot", json::object());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ((*result)["data"].get_ref<const std::string&>().size(), big.size());
}

TEST(CdpClient, ConnectFailures) {
    std::uint16_t closed_port = 0;
    {
        net::io_context ioc;
        tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    for (const std::string& url : {"ws://127.0.0.1:" + std::to_string(closed_port) + "/devtools/page/X",
                                  std::string("http://127.0.0.1:1/x"), std::string("not a url")}) {
        auto client = CdpClient::connect(url);
        ASSERT_FALSE(client) << url;
        EXPECT_TRUE(client.error().display().starts_with("tool `BrowserStart` failed: failed to connect CDP websocket: "))
            << client.error().display();
    }
}

}  // namespace
}  // namespace orvik::browser
