// The DevTools client against a scripted browser end of its pipe.
#include "browser/cdp_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvik::browser {
namespace {

using nlohmann::json;

// What a script can do with the pipe after a command arrived.
struct Peer {
    int out;
    bool closed = false;
    // Ends the browser's side of the pipe, both ways.
    void close() { closed = true; }
    void raw(const std::string& s) {
        std::string_view left = s;
        while (!left.empty()) {
            const ssize_t n = ::write(out, left.data(), left.size());
            if (n <= 0) return;
            left.remove_prefix(std::size_t(n));
        }
    }
    void text(const std::string& s) { raw(s + '\0'); }
    void reply(std::uint64_t id, const json& result) { text(json{{"id", id}, {"result", result}}.dump()); }
};

// The browser's end of a DevTools pipe: runs the script on every command it reads.
class FakeDevTools {
public:
    using Script = std::function<void(Peer&, const json&)>;
    explicit FakeDevTools(Script script) : script_(std::move(script)) {
        int to_browser[2], from_browser[2];
        if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) std::abort();
        reads_ = util::UniqueFd(to_browser[0]);
        writes_ = util::UniqueFd(from_browser[1]);
        client_out_ = util::UniqueFd(to_browser[1]);
        client_in_ = util::UniqueFd(from_browser[0]);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDevTools() { thread_.join(); }
    // The client's ends; the fake serves until the client closes its writing end.
    CdpClient client() { return CdpClient(std::move(client_out_), std::move(client_in_)); }
    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& c : commands()) {
            const auto command = json::parse(c);
            out.push_back(command["method"].get<std::string>() +
                          (command.contains("sessionId") ? " @" + command["sessionId"].get<std::string>() : ""));
        }
        return out;
    }

private:
    void serve() {
        Peer peer{writes_.get()};
        std::string buffer;
        char chunk[65536];
        bool open = true;
        while (open) {
            const ssize_t n = ::read(reads_.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, std::size_t(n));
            for (auto end = buffer.find('\0'); end != std::string::npos; end = buffer.find('\0')) {
                const std::string text = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(text);
                }
                if (script_) script_(peer, json::parse(text));
                if (peer.closed) open = false;
            }
        }
        writes_.reset();
        reads_.reset();
    }

    Script script_;
    util::UniqueFd reads_, writes_, client_out_, client_in_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

// The browser's word that `parent` ("" for the browser) attached `target` as `session`.
void attached(Peer& p, const char* parent, const char* session, const char* target, const char* type, bool waiting) {
    p.text(json{{"method", "Target.attachedToTarget"},
                {"params", {{"sessionId", session},
                            {"waitingForDebugger", waiting},
                            {"targetInfo", {{"targetId", target}, {"type", type}}}}},
                {"sessionId", parent}}
               .dump());
}

std::string display(const Result<json>& result) { return result ? result->dump() : result.error().display(); }

TEST(CdpClient, RepliesFoundByIdPastEventsStaleRepliesAndOddMessages) {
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
            // Two messages in one write, the first with a byte that is no UTF-8.
            case 5: p.raw(std::string(R"({"id":5,"result":"bin)" "\xff" R"("})") + '\0' + R"({"method":"X.y"})" + '\0'); break;
            case 6:
                p.text("not json");
                p.reply(6, "too late");
                break;
            // A value this deep would overflow the stack when it is copied or written.
            case 7: p.text(R"({"id":7,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}"); break;
            default: p.reply(id, "usable"); break;
        }
    });
    auto client = peer.client();
    EXPECT_EQ(client.next_id(), 1u);
    EXPECT_EQ(display(cdp_call(client, "Page.enable", json::object())), R"({"frameId":"F"})");
    EXPECT_EQ(display(cdp_call(client, "A.b", json::object())), "null");
    EXPECT_EQ(display(cdp_call(client, "A.c", json::object())), "{}");
    EXPECT_EQ(display(cdp_call(client, "Page.navigate", {{"url", "http://x/"}})),
              R"(tool `Browser` failed: CDP `Page.navigate` failed: {"code":-32000,"message":"Cannot navigate"})");
    EXPECT_EQ(display(cdp_call(client, "A.d", json::object())), "\"bin\xef\xbf\xbd\"");
    const auto not_json = display(cdp_call(client, "A.e", json::object()));
    EXPECT_TRUE(not_json.starts_with("tool `Browser` failed: invalid CDP JSON response: ")) << not_json;
    EXPECT_EQ(display(cdp_call(client, "A.f", json::object())),
              "tool `Browser` failed: invalid CDP JSON response: recursion limit exceeded at line 1 column 145");
    EXPECT_EQ(display(cdp_browser_call(client, "A.g", json::object())), R"("usable")");
    EXPECT_EQ(client.next_id(), 9u);

    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 8u);
    EXPECT_EQ(commands[0], R"({"id":1,"method":"Page.enable","params":{}})");
    EXPECT_EQ(commands[3], R"({"id":4,"method":"Page.navigate","params":{"url":"http://x/"}})");
}

TEST(CdpClient, PipeThatEnds) {
    FakeDevTools peer([](Peer& p, const json&) { p.close(); });
    auto client = peer.client();
    EXPECT_EQ(display(cdp_call(client, "Runtime.evaluate", json::object())),
              "tool `Browser` failed: CDP pipe ended before `Runtime.evaluate` completed");
    EXPECT_TRUE(client.ended());
    const auto later = display(cdp_call(client, "Page.enable", json::object()));
    EXPECT_EQ(later, "tool `Browser` failed: CDP pipe closed");
    EXPECT_EQ(client.next_id(), 3u) << "a failed command still used its id";
}

// Pages have sessions of their own; a dialog is answered on the session that showed it,
// in any page the browser attached (a pop-up's first blank document included).
TEST(CdpClient, PageSessionsAndDialogsOfEveryTarget) {
    FakeDevTools peer([](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        const auto method = command["method"].get<std::string>();
        if (method == "Target.createTarget") return p.reply(id, {{"targetId", "T1"}});
        if (method == "Target.attachToTarget") return p.reply(id, {{"sessionId", "S1"}});
        if (method == "Page.getFrameTree") {
            p.text(R"({"method":"Target.attachedToTarget","params":{"sessionId":"P","waitingForDebugger":true,)"
                   R"("targetInfo":{"targetId":"T2","type":"page","openerId":"T1"}}})");
            p.text(R"({"method":"Page.javascriptDialogOpening","sessionId":"P","params":{"type":"alert"}})");
            p.text(R"({"method":"Page.javascriptDialogOpening","sessionId":"S1","params":{"type":"beforeunload"}})");
            p.text(R"({"method":"Page.javascriptDialogClosed","sessionId":"P","params":{}})");
            p.text(R"({"method":"Page.javascriptDialogClosed","sessionId":"S1","params":{}})");
        }
        if (method == "Runtime.enable")
            p.text(R"({"method":"Runtime.executionContextCreated","sessionId":"P","params":{"context":)"
                   R"({"id":7,"uniqueId":"elsewhere","auxData":{"type":"isolated"}}}})");
        if (method == "DOM.enable")
            p.text(R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":)"
                   R"({"id":7,"uniqueId":"mine","auxData":{"type":"isolated"}}}})");
        if (!command.contains("sessionId") || command["sessionId"] == "S1") p.reply(id, json::object());
    });
    auto client = peer.client();
    ASSERT_TRUE(client.open_page({{"Runtime.enable", json::object()}, {"DOM.enable", json::object()}}));
    EXPECT_EQ(client.page_target(), "T1");
    ASSERT_TRUE(cdp_call(client, "Page.getFrameTree", json::object()));
    ASSERT_TRUE(cdp_call(client, "A.b", json::object()));
    EXPECT_EQ(client.isolated_context(7), "mine") << "only the page's own contexts count";
    EXPECT_EQ(peer.methods(), (std::vector<std::string>{
                                  "Target.createTarget",
                                  "Target.attachToTarget",
                                  "Runtime.enable @S1",
                                  "DOM.enable @S1",
                                  "Page.getFrameTree @S1",
                                  "Page.enable @P",
                                  "Runtime.runIfWaitingForDebugger @P",
                                  "Page.handleJavaScriptDialog @P",
                                  "Page.handleJavaScriptDialog @S1",
                                  "A.b @S1",
                              }));
    const auto commands = peer.commands();
    EXPECT_NE(commands[7].find(R"("accept":false)"), std::string::npos) << commands[7];
    EXPECT_NE(commands[8].find(R"("accept":true)"), std::string::npos) << "a beforeunload dialog is accepted";
}

// A hung page gives up after the bound; its late reply is skipped and the session goes on.
TEST(CdpClient, BoundedWaitAndStopLeaveTheConnectionUsable) {
    FakeDevTools peer([](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        // The page answers once its script is stopped.
        if (command["method"] == "Runtime.evaluate" && command["params"].value("expression", "") == "0") p.reply(id, 0);
        if (command["method"] == "A.b") {
            for (std::uint64_t earlier = 1; earlier < id; ++earlier) p.reply(earlier, "late");
            p.reply(id, "on time");
        }
    });
    auto client = peer.client();
    client.set_call_timeout(std::chrono::milliseconds(300));
    EXPECT_EQ(display(cdp_call(client, "Runtime.evaluate", json::object())),
              "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");

    std::stop_source stop;
    client.set_call_timeout(std::chrono::minutes(5));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    auto stopped = cdp_call(client, "Runtime.evaluate", json::object(), stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is<AgentError::Cancelled>());
    EXPECT_EQ(display(cdp_call(client, "A.b", json::object())), R"("on time")");
    // Each call that gave up stopped the page's script, so a busy page answers the next one.
    EXPECT_EQ(peer.methods(), (std::vector<std::string>{"Runtime.evaluate", "Runtime.terminateExecution",
                                                        "Runtime.evaluate", "Runtime.evaluate",
                                                        "Runtime.terminateExecution", "Runtime.evaluate", "A.b"}));
}

// A page that does not answer even once its script was stopped is closed, and
// a fresh one set up as the first was takes its place.
TEST(CdpClient, WedgedPageIsReplaced) {
    FakeDevTools peer([](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        const auto method = command["method"].get<std::string>();
        if (method == "Target.createTarget") return p.reply(id, {{"targetId", id == 1 ? "T1" : "T2"}});
        if (method == "Target.attachToTarget") return p.reply(id, {{"sessionId", id == 2 ? "S1" : "S2"}});
        // The first page answers its set-up, then nothing more.
        if (command.value("sessionId", "") == "S1" && method != "Page.enable") return;
        p.reply(id, json::object());
    });
    auto client = peer.client();
    ASSERT_TRUE(client.open_page({{"Page.enable", json::object()}}));
    client.set_call_timeout(std::chrono::milliseconds(300));
    EXPECT_EQ(display(cdp_call(client, "Runtime.evaluate", json::object())),
              "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response; the page stayed busy "
              "and was replaced by a blank one");
    EXPECT_EQ(client.page_target(), "T2");
    EXPECT_EQ(display(cdp_call(client, "A.b", json::object())), "{}");
    EXPECT_EQ(peer.methods(),
              (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget", "Page.enable @S1",
                                        "Runtime.evaluate @S1", "Runtime.terminateExecution @S1",
                                        "Runtime.evaluate @S1", "Target.closeTarget", "Target.createTarget",
                                        "Target.attachToTarget", "Page.enable @S2", "A.b @S2"}));
}

// A page held where no script runs (at a pause, say) answers the probe that
// takes the stop, but runs no task: it is replaced. A page that merely never
// settles its promise runs its tasks and stays.
TEST(CdpClient, PageThatRunsNoTaskIsReplaced) {
    for (const bool runs_tasks : {false, true}) {
        FakeDevTools peer([&](Peer& p, const json& command) {
            const auto id = command["id"].get<std::uint64_t>();
            const auto method = command["method"].get<std::string>();
            if (method == "Target.createTarget") return p.reply(id, {{"targetId", id == 1 ? "T1" : "T2"}});
            if (method == "Target.attachToTarget") return p.reply(id, {{"sessionId", id == 2 ? "S1" : "S2"}});
            if (command.value("sessionId", "") == "S1" && method == "Runtime.evaluate") {
                const auto expression = command["params"].value("expression", "");
                const json terminated = {{"code", -32000}, {"message", "Execution was terminated"}};
                if (expression == "0") return p.text(json{{"id", id}, {"error", terminated}}.dump());
                if (expression.empty() || !runs_tasks) return;
            }
            p.reply(id, json::object());
        });
        auto client = peer.client();
        ASSERT_TRUE(client.open_page({{"Page.enable", json::object()}}));
        client.set_call_timeout(std::chrono::milliseconds(300));
        EXPECT_EQ(display(cdp_call(client, "Runtime.evaluate", json::object())),
                  std::string("tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response") +
                      (runs_tasks ? "" : "; the page stayed busy and was replaced by a blank one"));
        EXPECT_EQ(client.page_target(), runs_tasks ? "T1" : "T2");
        auto methods = peer.methods();
        methods.resize(std::min<std::size_t>(methods.size(), 7));
        EXPECT_EQ(methods, (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget", "Page.enable @S1",
                                                     "Runtime.evaluate @S1", "Runtime.terminateExecution @S1",
                                                     "Runtime.evaluate @S1", "Runtime.evaluate @S1"}))
            << runs_tasks;
    }
}

// The targets of the Target.closeTarget commands the peer has seen.
std::vector<std::string> closed_targets(const FakeDevTools& peer) {
    std::vector<std::string> closed;
    for (const auto& text : peer.commands()) {
        const auto command = json::parse(text);
        if (command["method"] == "Target.closeTarget") closed.push_back(command["params"]["targetId"]);
    }
    return closed;
}

// Pop-ups past the first three are closed, each only once the browser has
// answered the command that lets it run: closed while held at its start, a
// pop-up can leave its opener held too.
TEST(CdpClient, PopupsPastTheFirstFewCloseOnceTheyRun) {
    std::uint64_t held = 0;  // the fake's own thread only
    FakeDevTools peer([&](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        const auto method = command["method"].get<std::string>();
        const auto session = command.value("sessionId", "");
        if (method == "Target.createTarget") return p.reply(id, {{"targetId", "T1"}});
        if (method == "Target.attachToTarget") return p.reply(id, {{"sessionId", "S1"}});
        if (method == "Page.getFrameTree") {
            for (const std::string n : {"1", "2", "3", "4", "5", "1"})
                p.text(json{{"method", "Target.attachedToTarget"},
                            {"params", {{"sessionId", "P" + n},
                                        {"waitingForDebugger", true},
                                        {"targetInfo", {{"targetId", "W" + n}, {"type", "page"}, {"openerId", "T1"}}}}}}
                           .dump());
        }
        if (method == "Runtime.runIfWaitingForDebugger" && session == "P5") {
            held = id;
            return;
        }
        if (method == "A.b" && held != 0) p.reply(held, json::object());
        p.reply(id, json::object());
    });
    auto client = peer.client();
    ASSERT_TRUE(client.open_page({}));
    ASSERT_TRUE(cdp_call(client, "Page.getFrameTree", json::object()));
    const auto closed_by = [&](std::size_t count) {
        for (int i = 0; i < 500 && closed_targets(peer).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return closed_targets(peer);
    };
    EXPECT_EQ(closed_by(1), std::vector<std::string>{"W4"}) << "the fifth still waits to run";
    ASSERT_TRUE(cdp_call(client, "A.b", json::object()));
    EXPECT_EQ(closed_by(2), (std::vector<std::string>{"W4", "W5"}));
    const auto methods = peer.methods();
    const auto at = [&](const std::string& m) { return std::ranges::find(methods, m) - methods.begin(); };
    EXPECT_LT(at("Runtime.runIfWaitingForDebugger @P5"), at("A.b @S1"));
    EXPECT_EQ(std::ranges::count(methods, "Target.closeTarget"), 2);
}

TEST(CdpClient, ScreenshotSizedReplies) {
    const std::string big(8u << 20, 'A');
    FakeDevTools peer([&](Peer& p, const json& command) { p.reply(command["id"], {{"data", big}}); });
    auto client = peer.client();
    auto result = cdp_call(client, "Page.captureScreenshot", json::object());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ((*result)["data"].get_ref<const std::string&>().size(), big.size());
}

// What arrives between calls is answered as it comes: a dialog is dismissed
// and a paused request to a guarded origin from no page of the session is
// refused, with no call under way.
TEST(CdpClient, EventsBetweenCallsAreAnsweredAtOnce) {
    std::atomic<int> browser_end{-1};
    FakeDevTools peer([&](Peer& p, const json& command) {
        browser_end = p.out;
        p.reply(command["id"].get<std::uint64_t>(), json::object());
    });
    auto client = peer.client();
    ASSERT_TRUE(cdp_call(client, "Page.enable", json::object()));
    client.guard_origins({web::make_origin("http", "127.0.0.1", 9)});
    Peer later{browser_end.load()};
    later.text(R"({"method":"Page.javascriptDialogOpening","params":{"type":"alert","message":"hi"},"sessionId":"S"})");
    later.text(R"({"method":"Fetch.requestPaused","params":{"requestId":"R1","request":{"url":"http://127.0.0.1:9/"},)"
               R"("frameId":"F","resourceType":"Fetch"},"sessionId":"W"})");
    const auto answered = [&] {
        const auto methods = peer.methods();
        return std::ranges::count(methods, "Page.handleJavaScriptDialog @S") >= 1 &&
               std::ranges::count(methods, "Fetch.failRequest @W") == 1;
    };
    for (int i = 0; i < 500 && !answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered()) << json(peer.methods()).dump();
    EXPECT_EQ(display(cdp_call(client, "A.b", json::object())), "{}") << "the next call is served as before";
}

// A target a page, frame or worker attached (here a frame of the page and a
// worker of that frame) runs once it is guarded, and its requests are its own:
// a worker naming the page's frame is refused.
TEST(CdpClient, ChildTargetsOfEveryDepthRunOnceGuarded) {
    FakeDevTools peer([&](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        const auto method = command["method"].get<std::string>();
        if (method == "Target.createTarget") return p.reply(id, {{"targetId", "T1"}});
        if (method == "Target.attachToTarget") return p.reply(id, {{"sessionId", "S1"}});
        if (method == "Page.getFrameTree") {
            attached(p, "S1", "C1", "F1", "iframe", true);
            attached(p, "C1", "C2", "W2", "worker", true);
            p.text(R"({"method":"Fetch.requestPaused","params":{"requestId":"R1","request":{"url":"http://127.0.0.1:9/"},)"
                   R"("frameId":"T1","resourceType":"XHR"},"sessionId":"C2"})");
        }
        p.reply(id, json::object());
    });
    auto client = peer.client();
    ASSERT_TRUE(client.open_page({}));
    client.guard_origins({web::make_origin("http", "127.0.0.1", 9)});
    ASSERT_TRUE(cdp_call(client, "Page.getFrameTree", json::object()));
    const auto done = [&] { return std::ranges::count(peer.methods(), "Fetch.failRequest @C2") == 1; };
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto methods = peer.methods();
    const auto at = [&](const std::string& m) { return std::ranges::find(methods, m) - methods.begin(); };
    for (const std::string session : {"C1", "C2"}) {
        const auto run = at("Runtime.runIfWaitingForDebugger @" + session);
        ASSERT_LT(run, std::ssize(methods)) << session << " was never let run: " << json(methods).dump();
        EXPECT_LT(at("Target.setAutoAttach @" + session), run) << session;
    }
    EXPECT_LT(at("Fetch.enable @C1"), at("Runtime.runIfWaitingForDebugger @C1"));
    EXPECT_EQ(at("Fetch.enable @C2"), std::ssize(methods)) << "a dedicated worker's requests are its frame's"
                                                          << json(methods).dump();
    EXPECT_TRUE(done()) << json(methods).dump();
}

// An approval's guard returns only once every target that exists has
// answered: a page not attached yet is attached and guarded, one whose
// guard fails is closed, and a shared worker is closed; a target that starts
// later runs only once its guard succeeded, and one whose guard fails is
// closed without ever running.
TEST(CdpClient, GuardAnswersForEveryTargetBeforeItReturns) {
    FakeDevTools peer([&](Peer& p, const json& command) {
        const auto id = command["id"].get<std::uint64_t>();
        const auto method = command["method"].get<std::string>();
        const auto session = command.value("sessionId", "");
        const auto target = command["params"].value("targetId", "");
        if (method == "Target.createTarget") return p.reply(id, {{"targetId", "T1"}});
        if (method == "Target.attachToTarget" && target == "T1") return p.reply(id, {{"sessionId", "S1"}});
        if (method == "Target.attachToTarget" && target == "P2") {
            attached(p, "", "S2", "P2", "page", false);
            return p.reply(id, {{"sessionId", "S2"}});
        }
        if (method == "Target.getTargets")
            return p.reply(id, {{"targetInfos",
                                 {{{"targetId", "T1"}, {"type", "page"}},
                                  {{"targetId", "P2"}, {"type", "page"}},
                                  {{"targetId", "SH"}, {"type", "shared_worker"}},
                                  {{"targetId", "O1"}, {"type", "other"}}}}});
        // Pop-up P3 (held) and frame F4 (held) start during a later call.
        if (method == "Page.getFrameTree") {
            attached(p, "", "S3", "P3", "page", true);
            attached(p, "S1", "S4", "F4", "iframe", true);
        }
        if (method == "Fetch.enable" && (session == "S2" || session == "S4"))
            return p.text(json{{"id", id}, {"error", {{"code", -32000}, {"message", "no"}}}}.dump());
        p.reply(id, json::object());
    });
    auto client = peer.client();
    ASSERT_TRUE(client.open_page({}));
    ASSERT_TRUE(client.guard_origins({web::make_origin("http", "127.0.0.1", 9)}));
    ASSERT_TRUE(cdp_call(client, "Page.getFrameTree", json::object()));
    // What the guard sent, in order, up to the next call's command.
    const auto before_next_call = [&] {
        std::vector<std::string> out;
        for (const auto& text : peer.commands()) {
            const auto command = json::parse(text);
            if (command["method"] == "Page.getFrameTree") break;
            out.push_back(command["method"].get<std::string>() + " " + command["params"].value("targetId", "") +
                          command.value("sessionId", ""));
        }
        return out;
    };
    const auto sent = before_next_call();
    for (const auto* command : {"Target.closeTarget P2", "Target.closeTarget SH", "Fetch.enable S1", "Fetch.enable S2"})
        EXPECT_EQ(std::ranges::count(sent, command), 1) << command << ": " << json(sent).dump();
    EXPECT_EQ(std::ranges::count(sent, "Target.attachToTarget O1"), 0) << "only pages, frames and workers";

    const auto closed = [&] {
        std::vector<std::string> out;
        for (const auto& text : peer.commands()) {
            const auto command = json::parse(text);
            if (command["method"] == "Target.closeTarget") out.push_back(command["params"]["targetId"]);
        }
        return out;
    };
    const auto settled = [&] { return std::ranges::count(closed(), "F4") == 1 &&
                                      std::ranges::count(peer.methods(), "Runtime.runIfWaitingForDebugger @S3") == 1; };
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(settled()) << json(peer.methods()).dump();
    EXPECT_EQ(std::ranges::count(peer.methods(), "Runtime.runIfWaitingForDebugger @S4"), 0) << "a failed guard never runs";
}

}  // namespace
}  // namespace orvik::browser
