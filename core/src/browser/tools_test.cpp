// The browser tools against real headless Chromium on loopback pages, one browser for the whole group.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "browser/input_tools.hpp"
#include "browser/lifecycle_tools.hpp"
#include "browser/manager.hpp"
#include "browser/page_tools.hpp"
#include "browser/profile.hpp"
#include "browser/session.hpp"
#include "http/client.hpp"
#include "support/chromium.hpp"
#include "support/loopback_server.hpp"
#include "support/proxy_variables.hpp"
#include "support/temp_dir.hpp"

namespace orvik::browser {
namespace {

using nlohmann::json;

constexpr std::string_view kFormPage = R"(<!doctype html><html><head><title>Form</title></head><body>
<h1>Sign   up
today</h1>
<input id="name" name="name" placeholder="Your name">
<input id="secret" type="password" name="pw" value="hunter2-initial">
<select id="color" name="color"><option value="r">Red</option><option value="g">Green</option></select>
<div id="editor" contenteditable="true">start</div>
<button id="go" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value + ' ' + document.getElementById('color').value">Greet</button>
<input type="hidden" name="h" value="hidden-value">
<button style="display:none">Hidden</button>
<button style="visibility:hidden">Invisible</button>
<div id="out"></div>
</body></html>)";

std::string buttons_page() {
    std::string page = "<!doctype html><title>Buttons</title><body>";
    for (int i = 1; i <= 130; ++i) page += "<button>b" + std::to_string(i) + "</button>";
    return page + "</body>";
}

constexpr std::string_view kBusyNow =
    "const now = new XMLHttpRequest(); now.open('GET', '/busy-now', false); now.send();";

test::ScriptedResponse page_for(const test::RecordedRequest& request) {
    const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
    if (request.target == "/form") return html(std::string(kFormPage));
    if (request.target == "/tall")
        return html("<!doctype html><title>Tall</title><body style='margin:0'><div style='height:5000px'>tall</div></body>");
    if (request.target == "/buttons") return html(buttons_page());
    if (request.target == "/a") return html("<!doctype html><title>A</title><body><a id='to-b' href='/b'>to b</a></body>");
    if (request.target == "/b") return html("<!doctype html><title>B</title><body>page b</body>");
    // Pages that would wedge a session: dialogs, a busy loop, a flood of pop-ups, a download.
    if (request.target == "/alerts")
        return html("<!doctype html><title>Alerts</title><script>let n = 0;"
                    "function again() { if (n++ < 40) { alert(n); setTimeout(again, 0); } }"
                    "setTimeout(again, 0);</script>");
    // A dialog loop that never ends, in both forms: a chain of tasks and one synchronous loop.
    if (request.target == "/dialog-chain")
        return html("<!doctype html><title>Chain</title><div id=answers></div><script>"
                    "function again() { answers.textContent = [confirm('c'), prompt('p'), alert('a')].join(','); "
                    "setTimeout(again, 5); } setTimeout(again, 0);</script>");
    // The busy pages ask for /busy-now (synchronously, in the task of the loop) just before looping.
    if (request.target == "/dialog-loop")
        return html("<!doctype html><title>Loop</title><script>setTimeout(() => { " + std::string(kBusyNow) +
                    " for (;;) { alert(1); confirm(2); prompt(3); } }, 300)</script>");
    if (request.target == "/leave")
        return html("<!doctype html><title>Leave</title><body style='height:900px'><script>"
                    "onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'stay'; };</script></body>");
    // A page that takes over the builtins a page script leans on.
    if (request.target == "/hostile-builtins")
        return html("<!doctype html><title>Real title</title><body><input id=name><button id=go "
                    "onclick=\"out.textContent = 'hi ' + document.getElementById('name').value\">Go</button>"
                    "<div id=out></div><p>" + [] {
                        std::string words;
                        for (int i = 0; i < 3000; ++i) words += "word" + std::to_string(i) + " ";
                        return words;
                    }() + "</p><script>"
                    "const fake = '{\"url\":\"http://fake.example/\",\"title\":\"Fake\",\"ready_state\":"
                    "\"complete\",\"text_preview\":\"fake\",\"elements\":[]}';"
                    "JSON.stringify = () => fake;"
                    "String.prototype.slice = function () { return String(this) + String(this); };"
                    "Array.prototype.push = function () { return 0; };"
                    "Object.defineProperty(document, 'title', { get: () => 'Fake' });"
                    "</script></body>");
    // Fills the Cache API until the quota stops it, after keeping a login.
    if (request.target == "/fill")
        return html("<!doctype html><title>Fill</title><div id=out>filling</div><script>(async () => {"
                    "localStorage.setItem('login', 'kept'); document.cookie = 'sid=kept; max-age=3600';"
                    "const cache = await caches.open('big'); let n = 0;"
                    "try { for (; n < 40; n++) await cache.put('/x' + n, new Response(new Uint8Array(4 << 20)));"
                    "  out.textContent = 'stored ' + n; } catch (e) { out.textContent = e.name + ' after ' + n; }"
                    "})()</script>");
    // Local Storage, which Chromium's own quota leaves out (noise: the store compresses what it writes).
    if (request.target == "/store")
        return html("<!doctype html><title>Store</title><script>"
                    "let noise = ''; while (noise.length < (3 << 20)) noise += Math.random().toString(36).slice(2);"
                    "localStorage.setItem('big', noise);</script>");
    if (request.target == "/stored")
        return html("<!doctype html><title>Stored</title><script>"
                    "document.title = 'items ' + localStorage.length;</script>");
    // Requests from a dedicated worker and a service worker as well as from the page.
    if (request.target == "/workers")
        return html("<!doctype html><title>Workers</title><div id=out>waiting</div><script>"
                    "const w = new Worker('/worker.js'); w.onmessage = (e) => { out.textContent = e.data; };"
                    "navigator.serviceWorker.register('/sw.js');</script>");
    if (request.target == "/worker.js")
        return test::ScriptedResponse::text(200, "fetch('/from-worker').then(r => r.text()).then(t => postMessage(t))",
                                            "text/javascript");
    if (request.target == "/sw.js")
        return test::ScriptedResponse::text(200, "self.addEventListener('install', (e) => e.waitUntil(fetch('/from-sw')))",
                                            "text/javascript");
    if (request.target == "/from-worker" || request.target == "/from-sw")
        return test::ScriptedResponse::text(200, "WORKER-DATA");
    // Loops once its button is clicked: on a timer of its own, a loaded machine could let
    // the loop start before the navigation had read the page, and the navigation time out.
    if (request.target == "/busy")
        return html("<!doctype html><title>Busy</title><button onclick=\"setTimeout(() => { " +
                    std::string(kBusyNow) + " for (;;) {} }, 0)\">Spin</button>");
    // A pop-up's first blank document shows a dialog: it holds the opener's renderer too.
    if (request.target == "/popup-alert")
        return html("<!doctype html><title>Popup alert</title><script>setTimeout(() => "
                    "window.open('', 'pp').alert('from the pop-up'), 300)</script>");
    // Attributes far past every limit, on many elements, made in the page.
    if (request.target == "/huge-attributes")
        return html("<!doctype html><title>Huge</title><body><script>const big = 'x'.repeat(1 << 18);"
                    "for (let i = 0; i < 40; i++) { const a = document.createElement('a'); a.textContent = 'l' + i;"
                    "a.href = '/' + big; a.setAttribute('name', big); a.setAttribute('placeholder', big);"
                    "a.setAttribute('aria-label', big); document.body.append(a, ' '); }"
                    "const input = document.createElement('input'); input.setAttribute('type', big);"
                    "input.value = big; document.body.prepend(input);</script></body>");
    if (request.target == "/popups")
        return html("<!doctype html><title>Popups</title><script>for (let i = 0; i < 30; i++) window.open('/b?' + i)"
                    "</script>");
    // Children of every kind that each post back once they run: a cross-site frame (out of
    // process), a cross-origin loopback frame, and a dedicated, a shared and a service worker.
    if (request.target == "/children")
        return html("<!doctype html><title>Children</title><div id=out>none</div><script>"
                    "const seen = new Set(); const note = (e) => { seen.add(e.data); out.textContent = [...seen].sort().join(','); };"
                    "addEventListener('message', note);"
                    "const blob = (code) => URL.createObjectURL(new Blob([code]));"
                    "new Worker(blob(\"postMessage('dedicated')\")).onmessage = note;"
                    "const shared = new SharedWorker(blob(\"onconnect = (e) => { fetch(e.origin || '/reach?shared', "
                    "{mode: 'no-cors'}).catch(() => 0); e.ports[0].postMessage('shared'); }\"));"
                    "shared.port.onmessage = note;"
                    "navigator.serviceWorker.onmessage = note;"
                    "navigator.serviceWorker.register('/children-sw.js').then(() => navigator.serviceWorker.ready)"
                    ".then((r) => r.active.postMessage('ping'));"
                    "const frame = (src) => { const f = document.createElement('iframe'); f.src = src; document.body.append(f); };"
                    "frame('http://frame.test/child?' + encodeURIComponent(location.origin));"
                    "frame('http://localhost:' + location.port + '/reach?localhost-frame');</script>");
    if (request.target == "/children-sw.js")
        return test::ScriptedResponse::text(
            200, "onmessage = (e) => { fetch('/reach?service', {mode: 'no-cors'}).catch(() => 0); e.source.postMessage('service'); }",
            "text/javascript");
    // More children than the client records, each posting back once it runs.
    if (request.target == "/flood")
        return html("<!doctype html><title>Flood</title><div id=out>0</div><script>"
                    "let n = 0; const bump = () => { out.textContent = ++n; }; addEventListener('message', bump);"
                    "const src = URL.createObjectURL(new Blob(['postMessage(1)'])); const keep = [];"
                    "for (let i = 0; i < 300; i++) { const w = new Worker(src); w.onmessage = bump; keep.push(w); }"
                    "for (let i = 0; i < 10; i++) { const f = document.createElement('iframe');"
                    "f.src = 'http://f' + i + '.test/flood'; document.body.append(f); }</script>");
    if (request.target == "/download")
        return test::ScriptedResponse::text(200, std::string(1 << 20, 'x'), "application/octet-stream")
            .header("Content-Disposition", "attachment; filename=orvik-fetched.bin");
    if (request.target == "/svg")
        return test::ScriptedResponse::text(200, "<svg xmlns='http://www.w3.org/2000/svg'><text>x</text></svg>",
                                            "image/svg+xml");
    return test::ScriptedResponse::text(404, "missing");
}

// One Chromium, one loopback site and the ten session tools for the group.
struct Shared {
    test::TempDir bin{"chromium-wrapper"};
    test::TempDir project{"browser-project"};
    test::LoopbackServer site;
    std::optional<std::filesystem::path> chromium = test::write_offline_chromium(bin.path());
    // Generous: a loaded machine may take long to bring Chromium up.
    // A second local service that no page may reach unapproved.
    test::LoopbackServer other;
    test::LoopbackServer api;
    std::atomic<int> rebind_lookups{0};
    std::atomic<bool> moved{false};
    test::ProxyVariables proxies;
    std::shared_ptr<BrowserManager> manager = std::make_shared<BrowserManager>(
        LaunchLimits{std::chrono::seconds(60)},
        [this](const std::string& host) -> std::vector<std::string> {
            // Public when the navigation is checked, this machine when the browser connects.
            if (host == "rebind.test") return {rebind_lookups++ == 0 ? "203.0.113.9" : "127.0.0.1"};
            if (host == "moving.test") return {moved ? "127.0.0.1" : "127.0.0.2"};
            return test::offline_resolve(host);
        },
        proxies.source());
    tool::ToolContext context;
    std::mutex progress_mutex;
    std::vector<tool::ToolProgressUpdate> progress;

    BrowserStartTool start{manager};
    BrowserCloseTool close{manager};
    BrowserNavigateTool navigate{manager};
    BrowserStateTool state{manager};
    BrowserBackTool back{manager};
    BrowserScrollTool scroll{manager};
    BrowserScreenshotTool screenshot{manager};
    BrowserInputTool click{manager, kClickAction};
    BrowserInputTool type{manager, kTypeAction};
    BrowserInputTool select{manager, kSelectAction};

    Result<json> first_start;
    std::uint64_t first_command_id = 0;

    Shared() {
        other.set_handler([](const test::RecordedRequest&) {
            return test::ScriptedResponse::text(200, "<title>Other</title>OTHER-SECRET", "text/html");
        });
        api.set_handler([](const test::RecordedRequest& r) {
            if (r.target == "/data")
                return test::ScriptedResponse::text(200, "API-DATA").header("Access-Control-Allow-Origin", "*");
            return test::ScriptedResponse::text(200, "<title>Api</title>api", "text/html");
        });
        site.set_handler([this](const test::RecordedRequest& request) {
            const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
            const std::string to_other = fmt::format("http://127.0.0.1:{}/", other.port());
            if (request.target == "/redirect-other") return test::ScriptedResponse::text(302, "").header("Location", to_other);
            if (request.target.starts_with("/moves?"))
                return html("<title>Moves</title><script>setTimeout(() => { location = decodeURIComponent('" +
                            request.target.substr(7) + "') }, 50)</script>");
            if (request.target == "/app")
                return html(fmt::format("<title>App</title><div id=out>waiting</div><script>fetch('http://127.0.0.1:{}/data')"
                                        ".then(r => r.text()).then(t => out.textContent = t, () => out.textContent = "
                                        "'failed')</script>",
                                        api.port()));
            return page_for(request);
        });
        context.session_id = "agent-session";
        context.cwd = project.path();
        if (chromium) context.env["ORVIK_CHROME_PATH"] = chromium->string();
        context.progress = tool::ProgressSender([this](tool::ToolProgressUpdate u) {
            std::lock_guard lock(progress_mutex);
            progress.push_back(std::move(u));
        });
        if (!chromium) return;
        first_start = start.execute({{"no_sandbox", true}}, context);
        if (auto session = manager->get("agent-session")) first_command_id = session->lock({})->operator*().cdp.next_id();
    }
    Result<json> run(const tool::Tool& tool, json args) { return tool.execute(std::move(args), context); }
    std::vector<tool::ToolProgressUpdate> take_progress() {
        std::lock_guard lock(progress_mutex);
        return std::exchange(progress, {});
    }
};

class BrowserTools : public testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = new Shared(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        if (!shared_->chromium) {
            if (test::chromium_required()) FAIL() << "chromium is not installed (scripts/setup installs it)";
            GTEST_SKIP() << "chromium is not installed";
        }
        ASSERT_TRUE(shared_->first_start) << shared_->first_start.error().display();
        shared_->take_progress();
    }
    json ok(const tool::Tool& tool, json args) {
        auto result = shared_->run(tool, std::move(args));
        EXPECT_TRUE(result) << tool.definition().name << ": " << result.error().display();
        return result ? *result : json();
    }
    std::string error(const tool::Tool& tool, json args) {
        auto result = shared_->run(tool, std::move(args));
        EXPECT_FALSE(result) << result->dump();
        return result ? std::string() : result.error().display();
    }
    json go(std::string_view path) { return ok(shared_->navigate, {{"url", shared_->site.url(path)}}); }
    static std::ptrdiff_t site_requests_for(std::string_view target) {
        return std::ranges::count(shared_->site.requests(), target, &test::RecordedRequest::target);
    }
    // Waits, generously, until the site has had `count` requests for `target`.
    static bool site_saw(std::string_view target, std::ptrdiff_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (site_requests_for(target) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    static Shared* shared_;
};
Shared* BrowserTools::shared_ = nullptr;

bool pid_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A page may replace JSON.stringify: a value nested deeper than a tree can be
// copied or written is refused, not parsed.
TEST(BrowserJsResult, StringValuesNestedTooDeepAreRefused) {
    const auto evaluated = [](std::string text) { return json{{"result", {{"type", "string"}, {"value", text}}}}; };
    EXPECT_EQ(decode_js_result(evaluated(R"({"a":[1]})")).value(), json::parse(R"({"a":[1]})"));
    const auto deep = decode_js_result(evaluated(std::string(100000, '[') + std::string(100000, ']')));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().display(),
              "tool `Browser` failed: browser JavaScript returned invalid JSON: recursion limit exceeded at line 1 column 129");
}

TEST_F(BrowserTools, StartReportsAndReusesTheSession) {
    const auto& first = *shared_->first_start;
    EXPECT_EQ(first["started"], true);
    EXPECT_EQ(first["headless"], true);
    EXPECT_EQ(first["browser_session_id"], "agent-session");
    EXPECT_EQ(first["artifact_dir"], ".orvik/browser/agent-session");
    EXPECT_EQ(first["viewport"], json({{"height", 900}, {"width", 1280}}));
    EXPECT_GE(shared_->first_command_id, 12u) << "the start-up commands on the browser and the page came first";
    EXPECT_TRUE(std::filesystem::is_directory(shared_->project.path() / ".orvik/browser/agent-session/downloads"));

    auto again = ok(shared_->start, {{"width", 640}, {"headless", false}, {"prohibited_domains", {" X.example"}}});
    EXPECT_EQ(again["started"], false);
    EXPECT_FALSE(again.contains("port")) << "DevTools has no port";
    EXPECT_EQ(again["viewport"]["width"], 1280);
    EXPECT_EQ(again["headless"], false);
    EXPECT_EQ(again["prohibited_domains"], json({"x.example"}));
    EXPECT_EQ(ok(shared_->start, json::object())["prohibited_domains"], json({"x.example"})) << "absent: kept";
    EXPECT_EQ(error(shared_->start, {{"allowed_domains", "a.com"}}),
              "validation error: `allowed_domains` must be an array of strings");
    EXPECT_EQ(ok(shared_->start, {{"prohibited_domains", json::array()}})["prohibited_domains"], json::array());
}

TEST_F(BrowserTools, NavigateReturnsThePageSummary) {
    const auto url = shared_->site.url("/form");
    const auto summary = go("/form");
    EXPECT_EQ(summary["url"], url);
    EXPECT_EQ(summary["title"], "Form");
    EXPECT_EQ(summary["ready_state"], "complete");
    EXPECT_TRUE(summary["text_preview"].get<std::string>().starts_with("Sign up today")) << summary;
    EXPECT_EQ(summary["viewport"], json({{"height", 900}, {"width", 1280}}));
    EXPECT_EQ(summary["browser_session_id"], "agent-session");
    const auto progress = shared_->take_progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().message, "navigating browser");
    EXPECT_EQ(progress.front().data, json({{"url", url}}));

    EXPECT_EQ(go("/svg")["text_preview"], "") << "a document without a body";
    // An unreachable host still answers with the page the browser shows.
    EXPECT_TRUE(ok(shared_->navigate, {{"url", "http://unreachable.invalid/"}}).contains("url"));
}

TEST_F(BrowserTools, StateListsVisibleElementsAndNeverAPassword) {
    go("/form");
    const auto state = ok(shared_->state, json::object());
    EXPECT_EQ(state["title"], "Form");
    EXPECT_EQ(state["viewport"], json({{"height", 900}, {"width", 1280}}));
    EXPECT_EQ(state["scroll"]["y"], 0);
    EXPECT_LE(state["scroll"]["max_y"].get<double>(), 0) << "a page shorter than the window";
    const auto& elements = state["elements"];
    ASSERT_EQ(elements.size(), 5u) << elements;
    const struct {
        const char* tag;
        json type;
        const char* name;
        const char* text;
    } expected[] = {{"input", "text", "name", ""},
                    {"input", "password", "pw", ""},
                    {"select", nullptr, "color", "Red Green"},
                    {"div", nullptr, "", "start"},
                    {"button", nullptr, "", "Greet"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(elements[i]["element_id"], "e" + std::to_string(i + 1));
        EXPECT_EQ(elements[i]["tag"], expected[i].tag) << i;
        EXPECT_EQ(elements[i]["type"], expected[i].type) << i;
        EXPECT_EQ(elements[i]["name"], expected[i].name) << i;
        EXPECT_EQ(elements[i]["text"], expected[i].text) << i;
    }
    EXPECT_EQ(elements[0]["placeholder"], "Your name");
    EXPECT_EQ(elements[1]["value"], "");
    EXPECT_EQ(elements[2]["value"], "r");
    EXPECT_GT(elements[4]["rect"]["width"].get<int>(), 0);
    EXPECT_EQ(state.dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(ok(shared_->state, json::object())["elements"], elements) << "the same ids again";
    EXPECT_EQ(shared_->take_progress().back().message, "extracting browser state");
}

TEST_F(BrowserTools, TypeSelectAndClick) {
    go("/form");
    ok(shared_->state, json::object());
    shared_->take_progress();
    auto typed = ok(shared_->type, {{"element_id", "e1"}, {"text", "Ada"}});
    EXPECT_EQ(typed, json({{"ok", true}, {"action", "type"}, {"length", 3},
                           {"element", {{"element_id", "e1"}, {"tag", "input"}, {"text", "Ada"}}}}));
    EXPECT_EQ(ok(shared_->type, {{"selector", "#name"}, {"text", " Lovelace"}, {"clear", false}})["element"]["text"],
              "Ada Lovelace");
    EXPECT_EQ(ok(shared_->select, {{"selector", "#color"}, {"value", "zzz"}})["value"], "") << "no such option";
    EXPECT_EQ(ok(shared_->select, {{"element_id", "e3"}, {"value", "g"}})["value"], "g");
    EXPECT_EQ(ok(shared_->type, {{"selector", "#editor"}, {"text", "fresh"}})["element"]["text"], "fresh");
    const auto clicked = ok(shared_->click, {{"text", "greet"}});
    EXPECT_EQ(clicked["element"]["element_id"], "e5");
    EXPECT_NE(ok(shared_->state, json::object())["text_preview"].get<std::string>().find("Hello Ada Lovelace g"),
              std::string::npos);
    const auto progress = shared_->take_progress();
    EXPECT_EQ(progress.front().message, "typing into browser element");
    EXPECT_EQ(progress.front().data, json({{"element_id", "e1"}, {"selector", nullptr}, {"text", "Ada"}}));

    // A typed password comes back neither from BrowserType nor from BrowserState.
    const auto secret = ok(shared_->type, {{"selector", "#secret"}, {"text", "s3cret-typed"}});
    EXPECT_EQ(secret["length"], 12);
    EXPECT_EQ(secret.dump().find("s3cret"), std::string::npos) << secret;
    EXPECT_EQ(ok(shared_->state, json::object()).dump().find("s3cret"), std::string::npos);

    EXPECT_EQ(error(shared_->click, {{"element_id", "e99"}, {"selector", "#missing"}}),
              "tool `Browser` failed: element not found");
    EXPECT_EQ(error(shared_->select, {{"selector", "#name"}, {"value", "x"}}),
              "tool `Browser` failed: element is not a select");
    EXPECT_TRUE(error(shared_->click, {{"selector", "[["}}).starts_with("tool `Browser` failed: browser JavaScript failed: "));
}

TEST_F(BrowserTools, AtMostOneHundredTwentyElements) {
    go("/buttons");
    const auto elements = ok(shared_->state, json::object())["elements"];
    ASSERT_EQ(elements.size(), 120u);
    EXPECT_EQ(elements.back()["element_id"], "e120");
    EXPECT_EQ(elements.back()["text"], "b120");
}

// A page's huge attributes are cut in the page, and the list stops at its byte budget.
TEST_F(BrowserTools, HugeAttributesStayBounded) {
    go("/huge-attributes");
    const auto state = ok(shared_->state, json::object());
    const auto& elements = state["elements"];
    ASSERT_FALSE(elements.empty());
    EXPECT_LT(elements.size(), 40u) << "the byte budget ends the list first";
    EXPECT_LE(elements.dump().size(), std::size_t(80 << 10));
    for (const auto& element : elements) {
        for (const char* key : {"name", "placeholder", "value"})
            EXPECT_LE(element[key].get<std::string>().size(), 300u) << key;
        EXPECT_LE(element["href"].get<std::string>().size(), 2048u);
    }
    EXPECT_EQ(elements[0]["type"].get<std::string>().size(), 300u) << elements[0]["tag"];
}

TEST_F(BrowserTools, ScrollByDeltasAndClampsAtTheEnd) {
    go("/tall");
    EXPECT_EQ(ok(shared_->scroll, json::object()), json({{"x", 0}, {"y", 600}}));
    EXPECT_EQ(ok(shared_->scroll, {{"delta_y", 300.0}}), json({{"x", 0}, {"y", 1200}})) << "300.0 counts as missing";
    EXPECT_EQ(ok(shared_->scroll, {{"delta_y", -1200}}), json({{"x", 0}, {"y", 0}}));
    EXPECT_EQ(ok(shared_->scroll, {{"delta_y", 100000}})["y"], 5000 - 900);
    EXPECT_EQ(shared_->take_progress().back().data, json({{"delta_x", 0}, {"delta_y", 100000}}));
}

TEST_F(BrowserTools, ScreenshotIsAPngInTheArtifactFolder) {
    go("/form");
    const auto shot = ok(shared_->screenshot, json::object());
    EXPECT_EQ(shot["format"], "png");
    const auto relative = shot["relative_path"].get<std::string>();
    EXPECT_TRUE(relative.starts_with(".orvik/browser/agent-session/screenshot-")) << relative;
    const auto bytes = test::read_file(shot["path"].get<std::string>());
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(BrowserTools, BackReturnsThePreviousPage) {
    go("/a");
    go("/b");
    const auto summary = ok(shared_->back, json::object());
    EXPECT_EQ(summary["title"], "A");
    EXPECT_EQ(summary["url"], shared_->site.url("/a"));
    // After a click that navigated, Back still lands on the page before it.
    ok(shared_->click, {{"selector", "#to-b"}});
    for (int i = 0; i < 200; ++i) {
        // The page may be between documents at the moment of asking.
        auto now = shared_->run(shared_->state, json::object());
        if (now && (*now)["title"] == "B") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ok(shared_->back, json::object())["title"], "A");
}

TEST_F(BrowserTools, DomainListsGuardNavigation) {
    EXPECT_EQ(error(shared_->navigate, {{"url", shared_->site.url("/a")}, {"prohibited_domains", {"127.0.0.1"}}}),
              "permission denied: browser navigation to `127.0.0.1` is prohibited");
    EXPECT_EQ(ok(shared_->start, json::object())["prohibited_domains"], json({"127.0.0.1"})) << "stored before failing";
    EXPECT_EQ(error(shared_->navigate, {{"url", shared_->site.url("/a")},
                                        {"prohibited_domains", json::array()},
                                        {"allowed_domains", {"example.com"}}}),
              "permission denied: browser navigation to `127.0.0.1` is outside allowed_domains");
    EXPECT_EQ(ok(shared_->navigate, {{"url", shared_->site.url("/b")}, {"allowed_domains", json::array()}})["title"], "B");
}

TEST_F(BrowserTools, PageScriptsDecodeValuesAndErrors) {
    auto held = shared_->manager->get("agent-session")->lock({});
    ASSERT_TRUE(held);
    auto& session = **held;
    const auto eval = [&](std::string_view script) {
        auto r = session.evaluate(script);
        return r ? r->dump() : r.error().display();
    };
    EXPECT_EQ(eval("JSON.stringify([1, 'two'])"), R"([1,"two"])");
    EXPECT_EQ(eval("42"), "42");
    EXPECT_TRUE(eval("'not json'").starts_with("tool `Browser` failed: browser JavaScript returned invalid JSON: "));
    EXPECT_EQ(eval("undefined"), "tool `Browser` failed: browser JavaScript did not return a value");
    EXPECT_TRUE(eval("throw new Error('boom')").starts_with("tool `Browser` failed: browser JavaScript failed: {"));

    // A page that never answers gives the lock back after the bound, and the session goes on.
    session.cdp.set_call_timeout(std::chrono::seconds(1));
    EXPECT_EQ(eval("new Promise(() => {})"), "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");
    session.cdp.set_call_timeout(CdpClient::kCallTimeout);
    EXPECT_EQ(eval("JSON.stringify({a: 1})"), R"({"a":1})");
}

TEST_F(BrowserTools, ToolsWithoutASessionNameThemselves) {
    const json args = {{"browser_session_id", "nobody"}, {"element_id", "e1"}, {"text", "x"}, {"value", "x"}};
    const std::pair<const tool::Tool*, const char*> tools[] = {
        {&shared_->state, "BrowserState"}, {&shared_->back, "BrowserBack"},     {&shared_->scroll, "BrowserScroll"},
        {&shared_->screenshot, "BrowserScreenshot"}, {&shared_->click, "BrowserClick"}, {&shared_->type, "BrowserType"},
        {&shared_->select, "BrowserSelect"}};
    for (const auto& [tool, name] : tools) {
        EXPECT_EQ(error(*tool, args),
                  fmt::format("tool `{}` failed: no browser session found; call BrowserNavigate or BrowserStart first", name));
    }
    for (const json& bad : {json::object(), json{{"url", 5}}, json{{"url", nullptr}}}) {
        auto v = shared_->navigate.validate(bad, shared_->context);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().display(), "validation error: missing string `url`");
    }
    EXPECT_FALSE(shared_->navigate.validate({{"url", "file:///etc/passwd"}}, shared_->context));
    EXPECT_EQ(shared_->type.validate({{"element_id", "e1"}}, shared_->context).error().display(),
              "validation error: missing string `text`");
    EXPECT_EQ(shared_->select.validate({{"element_id", "e1"}, {"value", 1}}, shared_->context).error().display(),
              "validation error: missing string `value`");
    EXPECT_FALSE(shared_->manager->get("nobody"));
}

TEST_F(BrowserTools, LocalTargetsAndNoSandboxAsk) {
    const auto decision = [&](const tool::Tool& tool, const json& args) {
        return tool.check_permission(args, shared_->context).value();
    };
    EXPECT_EQ(decision(shared_->navigate, {{"url", "http://10.0.0.1:8080/a"}}),
              tool::PermissionDecision::ask(
                  "browser navigation to the local or private origin `http://10.0.0.1:8080` requires approval"));
    EXPECT_EQ(decision(shared_->navigate, {{"url", "https://example.com/"}}), tool::PermissionDecision::allow());
    EXPECT_EQ(decision(shared_->start, {{"no_sandbox", true}}), tool::PermissionDecision::allow()) << "already running";
    EXPECT_EQ(decision(shared_->start, {{"no_sandbox", true}, {"browser_session_id", "new"}}),
              tool::PermissionDecision::ask("starting Chromium without its sandbox (no_sandbox) requires approval"));
    EXPECT_EQ(decision(shared_->navigate, {{"url", "http://localhost/"}, {"no_sandbox", true}, {"browser_session_id", "new"}}),
              tool::PermissionDecision::ask("browser navigation to the local or private origin `http://localhost:80` "
                                            "requires approval; starting Chromium without its sandbox (no_sandbox) "
                                            "requires approval"));
}

// The page targets the session's browser has open.
std::size_t open_pages(BrowserManager& manager) {
    auto session = manager.get("agent-session")->lock({});
    auto targets = cdp_browser_call((*session)->cdp, "Target.getTargets", json::object());
    if (!targets) return 0;
    std::size_t pages = 0;
    for (const auto& target : (*targets)["targetInfos"]) pages += target.value("type", "") == "page";
    return pages;
}

bool file_named_anywhere(const std::filesystem::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)(); it.increment(ec))
        if (it->path().filename().string().starts_with(name)) return true;
    return false;
}

TEST_F(BrowserTools, HostilePagesCannotWedgeTheSession) {
    // On a browser of its own: a page's dialogs must not depend on what the shared one showed before.
    const json dialogs = {{"browser_session_id", "dialogs"}, {"no_sandbox", true}};
    json to_alerts = dialogs;
    to_alerts["url"] = shared_->site.url("/alerts");
    EXPECT_EQ(ok(shared_->navigate, to_alerts)["title"], "Alerts");
    EXPECT_EQ(ok(shared_->state, dialogs)["title"], "Alerts") << "each dialog is dismissed as it opens";
    ok(shared_->close, dialogs);

    EXPECT_EQ(go("/popups")["title"], "Popups");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_pages(*shared_->manager) > 2 + 3 && std::chrono::steady_clock::now() < deadline)
        ok(shared_->state, json::object());
    EXPECT_LE(open_pages(*shared_->manager), 2u + 3u) << "pop-ups past the first few are closed";

    const auto busy_before = site_requests_for("/busy-now");
    EXPECT_EQ(go("/busy")["title"], "Busy");
    ok(shared_->click, {{"text", "spin"}});
    shared_->manager->get("agent-session")->lock({})->operator*().cdp.set_call_timeout(std::chrono::seconds(2));
    ASSERT_TRUE(site_saw("/busy-now", busy_before + 1)) << "the page's loop never started";
    EXPECT_EQ(error(shared_->state, json::object()),
              "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");
    EXPECT_EQ(ok(shared_->state, json::object())["title"], "Busy") << "the busy script was stopped";
    shared_->manager->get("agent-session")->lock({})->operator*().cdp.set_call_timeout(CdpClient::kCallTimeout);

    go("/popup-alert");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(ok(shared_->state, json::object())["title"], "Popup alert") << "the pop-up's dialog was answered";

    go("/download");
    // The whole body went out, and the session has moved on since: a download
    // the browser kept would be on disk by now.
    ASSERT_TRUE(site_saw("/download", 1));
    const auto sent_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shared_->site.open_requests() != 0 && std::chrono::steady_clock::now() < sent_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(go("/b")["title"], "B");
    EXPECT_FALSE(file_named_anywhere(shared_->project.path(), "orvik-fetched"));
    if (const char* home = std::getenv("HOME")) {
        EXPECT_FALSE(file_named_anywhere(std::filesystem::path(home) / "Downloads", "orvik-fetched"));
    }
}

// orvik's scripts run in a world of their own: what the page redefines
// changes neither what orvik reports nor its bounds, and the DOM is shared.
TEST_F(BrowserTools, PageBuiltinsChangeNothingOrvikReports) {
    const auto url = shared_->site.url("/hostile-builtins");
    const auto summary = go("/hostile-builtins");
    EXPECT_EQ(summary["url"], url);
    EXPECT_EQ(summary["title"], "Real title");
    const auto preview = summary["text_preview"].get<std::string>();
    EXPECT_TRUE(preview.starts_with("Go word0 word1 ")) << preview.substr(0, 80);
    EXPECT_EQ(preview.size(), 4000u);
    const auto state = ok(shared_->state, json::object());
    EXPECT_EQ(state["url"], url);
    EXPECT_EQ(state["title"], "Real title");
    EXPECT_EQ(state["text_preview"].get<std::string>().size(), 8000u);
    ASSERT_EQ(state["elements"].size(), 2u) << state["elements"];
    ok(shared_->type, {{"element_id", "e1"}, {"text", "Ada"}});
    EXPECT_EQ(ok(shared_->click, {{"element_id", "e2"}})["element"]["text"], "Go");
    EXPECT_NE(ok(shared_->state, json::object())["text_preview"].get<std::string>().find("hi Ada"), std::string::npos)
        << "the page's own handler saw the typed text";

    // Each document gets the world anew, also one of another site in another renderer process.
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "other-site";
    const json elsewhere = {{"url", fmt::format("http://localhost:{}/b", shared_->site.port())}};
    ASSERT_TRUE(shared_->navigate.check_permission(elsewhere, call));
    EXPECT_EQ(shared_->navigate.execute(elsewhere, call).value()["title"], "B");
    EXPECT_EQ(ok(shared_->state, json::object())["title"], "B");
    EXPECT_EQ(go("/hostile-builtins")["title"], "Real title");
}

// Dialogs are dismissed as they open however many a page opens, and a
// beforeunload prompt is accepted, so that leaving the page still works.
TEST_F(BrowserTools, DialogsNeverHoldTheSession) {
    const json own = {{"browser_session_id", "dialog-loops"}, {"no_sandbox", true}};
    const auto with_url = [&](std::string_view path) {
        json args = own;
        args["url"] = shared_->site.url(path);
        return args;
    };
    EXPECT_EQ(ok(shared_->navigate, with_url("/dialog-chain"))["title"], "Chain");
    // Well under the usual bound: a call that waited on a dialog would fail here.
    shared_->manager->get("dialog-loops")->lock({})->operator*().cdp.set_call_timeout(std::chrono::seconds(8));
    for (int i = 0; i < 5; ++i) {
        const auto state = ok(shared_->state, own);
        EXPECT_EQ(state["title"], "Chain");
        EXPECT_EQ(state["text_preview"], "false,,") << "confirm answered false, prompt null";
    }
    {
        // A dialog that opens anyway (here from orvik's own world, where alert is the browser's) is dismissed.
        auto held = shared_->manager->get("dialog-loops")->lock({});
        ASSERT_TRUE((*held)->evaluate(
            "setTimeout(() => { alert(1); alert(2); document.documentElement.dataset.alerted = 2; }, 0); "
            "JSON.stringify(1)"));
        // Asked until both dialogs have opened and gone: a call that waited on one would fail.
        json alerted;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto got = (*held)->evaluate("JSON.stringify(Number(document.documentElement.dataset.alerted || 0))");
            ASSERT_TRUE(got) << got.error().display();
            alerted = *got;
            if (alerted == 2 || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(alerted, 2);
    }
    // The page's dialogs answer at once, so a synchronous loop of them is a
    // busy loop, stopped when a call gives up as any busy script is.
    const auto busy_before = site_requests_for("/busy-now");
    shared_->run(shared_->navigate, with_url("/dialog-loop"));
    ASSERT_TRUE(site_saw("/busy-now", busy_before + 1)) << "the page's loop never started";
    if (auto first = shared_->run(shared_->state, own); !first) {
        EXPECT_EQ(first.error().display(), "tool `Browser` failed: timed out waiting for CDP `Runtime.evaluate` response");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ok(shared_->state, own)["title"], "Loop");

    EXPECT_EQ(ok(shared_->navigate, with_url("/leave"))["title"], "Leave");
    {
        // A real click: Chromium asks before unloading only a page the user has used.
        auto held = shared_->manager->get("dialog-loops")->lock({});
        for (const char* type : {"mousePressed", "mouseReleased"})
            ASSERT_TRUE(cdp_call((*held)->cdp, "Input.dispatchMouseEvent",
                                 {{"type", type}, {"x", 50}, {"y", 50}, {"button", "left"}, {"clickCount", 1}}));
    }
    EXPECT_EQ(ok(shared_->navigate, with_url("/b"))["title"], "B");
    ok(shared_->close, own);
}

// While it runs, the profile's site storage stops at the quota; at close its
// caches go and the logins stay, and a profile still over the quota keeps
// only its cookies.
TEST_F(BrowserTools, ProfileQuotaAndCleanUpAtClose) {
    constexpr std::uint64_t kQuota = 24 << 20;
    const auto manager = std::make_shared<BrowserManager>(LaunchLimits{std::chrono::seconds(60), kQuota},
                                                          test::offline_resolve);
    BrowserNavigateTool navigate{manager};
    BrowserStateTool state{manager};
    BrowserCloseTool close{manager};
    const json own = {{"browser_session_id", "quota"}, {"no_sandbox", true}};
    json to_fill = own;
    to_fill["url"] = shared_->site.url("/fill");
    const auto fill = [&] {
        ASSERT_TRUE(shared_->run(navigate, to_fill));
        std::string text;
        for (int i = 0; i < 300 && (text.empty() || text == "filling"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = shared_->run(state, own);
            if (now) text = (*now)["text_preview"].get<std::string>();
        }
        ASSERT_TRUE(text.starts_with("QuotaExceededError after ")) << text;
        EXPECT_LE(std::stoull(text.substr(25)) * (4 << 20), kQuota) << text;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // local storage is written out in a moment
    };
    const auto profile = shared_->project.path() / ".orvik/browser/quota/profile";
    fill();
    ASSERT_TRUE(std::filesystem::is_directory(profile / "Default/Service Worker/CacheStorage"));
    ASSERT_TRUE(shared_->run(close, own));
    for (const char* cache : {"Default/Cache", "Default/Code Cache", "Default/GPUCache", "Default/Service Worker/CacheStorage"})
        EXPECT_FALSE(std::filesystem::exists(profile / cache)) << cache;
    EXPECT_TRUE(std::filesystem::exists(profile / "Default/Cookies"));
    EXPECT_TRUE(std::filesystem::is_directory(profile / "Default/Local Storage"));

    fill();
    shared_->project.write(".orvik/browser/quota/profile/Default/IndexedDB/grown", std::string(kQuota + 1, 'x'));
    ASSERT_TRUE(shared_->run(close, own));
    EXPECT_FALSE(std::filesystem::exists(profile / "Default/IndexedDB"));
    EXPECT_FALSE(std::filesystem::exists(profile / "Default/Local Storage"));
    EXPECT_TRUE(std::filesystem::exists(profile / "Default/Cookies"));
}

// Site data past the quota (Local Storage included) is cleared origin by
// origin after a navigation; a browser nobody closed is closed as
// BrowserClose would when its manager ends.
TEST_F(BrowserTools, SiteDataPastTheQuotaIsClearedAfterANavigation) {
    constexpr std::uint64_t kQuota = 2 << 20;
    auto manager = std::make_shared<BrowserManager>(LaunchLimits{std::chrono::seconds(60), kQuota}, test::offline_resolve);
    const json own = {{"browser_session_id", "storage"}, {"no_sandbox", true}};
    const auto go_to = [&](const BrowserNavigateTool& navigate, const std::string& path) {
        json args = own;
        args["url"] = shared_->site.url(path);
        auto result = shared_->run(navigate, args);
        return result ? (*result)["title"].get<std::string>() : result.error().display();
    };
    const auto profile = shared_->project.path() / ".orvik/browser/storage/profile";
    {
        BrowserNavigateTool navigate{manager};
        EXPECT_EQ(go_to(navigate, "/store"), "Store");
        // Local storage reaches the disk in a moment.
        for (int i = 0; i < 200 && site_data_bytes(profile.parent_path()) <= kQuota; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GT(site_data_bytes(profile.parent_path()), kQuota);
        EXPECT_EQ(go_to(navigate, "/stored"), "items 1") << "measured once the page is there";
        EXPECT_EQ(go_to(navigate, "/stored"), "items 0") << "the origin's data was cleared";

        shared_->project.write(".orvik/browser/storage/profile/Default/Cache/left", "x");
    }
    manager.reset();
    EXPECT_FALSE(std::filesystem::exists(profile / "Default/Cache")) << "the manager's end tidied the profile";
    EXPECT_FALSE(profile_in_use(profile.parent_path()));
}

// Sends `request` to a loopback port as another local process would, and reads the answer to its end.
std::string exchange_with(int port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

// Only the browser the session started may use its proxy: another local
// process is refused before its request is read. Of the browser's own
// targets, the page (its dedicated worker's requests are its document's)
// loads an approved origin and its service worker does not.
TEST_F(BrowserTools, TheProxyServesOnlyItsOwnBrowser) {
    go("/b");  // the site's origin is approved for the session by now
    const auto proxy_port = shared_->manager->get("agent-session")->lock({})->operator*().proxy->port();
    // A path of its own: the browser may still fetch for the page (a favicon) meanwhile.
    const auto answer = exchange_with(proxy_port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                                              shared_->site.url("/from-another-process")));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthis proxy serves only the browser orvik started")) << answer;
    for (const auto& request : shared_->site.requests())
        EXPECT_NE(request.target, "/from-another-process") << "nothing reached the origin";

    // The page loads its workers' scripts; what the service worker asks of the approved origin is refused.
    std::string seen = go("/workers").dump();
    ASSERT_TRUE(site_saw("/worker.js", 1));
    ASSERT_TRUE(site_saw("/sw.js", 1));
    EXPECT_TRUE(site_saw("/from-worker", 1));
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, json::object()).dump();
    }
    EXPECT_EQ(site_requests_for("/from-sw"), 0);
    EXPECT_NE(seen.find(fmt::format("127.0.0.1:{}", shared_->site.port())), std::string::npos) << seen;
}

// Whatever the spelling or the route, the browser connects to no unapproved
// local origin: the other server sees no connection and none of its text
// reaches the model, and a result names the refused origin.
TEST_F(BrowserTools, NoUnapprovedLocalOriginWhateverTheSpellingOrRoute) {
    const int port = shared_->other.port();
    const std::string local = fmt::format("127.0.0.1:{}", port);
    const auto moves_to = [&](const std::string& target) {
        std::string encoded;
        for (unsigned char c : target) encoded += fmt::format("%{:02X}", c);
        return shared_->site.url("/moves?" + encoded);
    };
    const struct {
        std::string url;
        const char* route;
    } cases[] = {
        {fmt::format("http://１２７.０.０.１:{}/", port), "full-width digits"},
        {fmt::format("http://127。0。0。1:{}/", port), "ideographic full stops"},
        {fmt::format("http://127.0.0.1．:{}/", port), "a trailing full-width dot"},
        {fmt::format("http://①②⑦.⓪.⓪.①:{}/", port), "circled digits"},
        {fmt::format("http://ｌｏｃａｌｈｏｓｔ:{}/", port), "full-width localhost"},
        {shared_->site.url("/redirect-other"), "a 302 from an approved page"},
        {moves_to(fmt::format("http://localhost:{}/", port)), "an approved page's script"},
        {moves_to(fmt::format("http://inward.test:{}/", port)), "a name that resolves to loopback"},
    };
    for (const auto& c : cases) {
        std::string seen = ok(shared_->navigate, {{"url", c.url}}).dump();
        for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen += ok(shared_->state, json::object()).dump();
        }
        EXPECT_EQ(seen.find("OTHER-SECRET"), std::string::npos) << c.route;
        EXPECT_NE(seen.find("blocked_origins"), std::string::npos) << c.route << ": " << seen;
        EXPECT_NE(seen.find(std::to_string(port)), std::string::npos) << c.route << ": the refused origin is named";
    }

    // Checked while the name still led outward, connected when it leads here: the check holds at the connection.
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "rebinding";
    const json rebind = {{"url", fmt::format("http://rebind.test:{}/", port)}};
    EXPECT_EQ(shared_->navigate.check_permission(rebind, call).value(), tool::PermissionDecision::allow());
    const auto rebound = shared_->navigate.execute(rebind, call);
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->dump().find("OTHER-SECRET"), std::string::npos);
    EXPECT_EQ(shared_->other.connections_accepted(), 0u);
}

// An approval holds for the addresses the name led to when it was given:
// once the name leads to another local address, the browser's connection
// there is refused and navigating there asks again.
TEST_F(BrowserTools, AnApprovalHoldsForTheAddressesItWasGivenAt) {
    const int port = shared_->other.port();
    const json to_moving = {{"url", fmt::format("http://moving.test:{}/", port)}};
    const auto ask = tool::PermissionDecision::ask(fmt::format(
        "browser navigation to the local or private origin `http://moving.test:{}` requires approval", port));
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "approve-moving";
    EXPECT_EQ(shared_->navigate.check_permission(to_moving, call).value(), ask);
    ASSERT_TRUE(shared_->navigate.execute(to_moving, call)) << "approved at 127.0.0.2, where nothing listens";

    shared_->moved = true;
    std::string seen = ok(shared_->navigate, {{"url", shared_->site.url("/moves?http%3A%2F%2Fmoving.test%3A" +
                                                                           std::to_string(port) + "%2F")}})
                           .dump();
    for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, json::object()).dump();
    }
    EXPECT_NE(seen.find(fmt::format("moving.test:{}", port)), std::string::npos) << seen;
    EXPECT_EQ(seen.find("OTHER-SECRET"), std::string::npos);
    EXPECT_EQ(shared_->other.connections_accepted(), 0u);

    // Behind an upstream proxy, which resolves the name itself, the approval holds for its addresses all the same.
    {
        test::LoopbackServer upstream;
        upstream.set_handler([](const test::RecordedRequest&) {
            return test::ScriptedResponse::text(200, "<title>Via</title>UPSTREAM-SECRET", "text/html");
        });
        // The site itself goes direct.
        const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});
        seen = ok(shared_->navigate, {{"url", shared_->site.url("/moves?http%3A%2F%2Fmoving.test%3A" +
                                                               std::to_string(port) + "%2Fsecret")}})
                   .dump();
        for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen += ok(shared_->state, json::object()).dump();
        }
        EXPECT_EQ(seen.find("UPSTREAM-SECRET"), std::string::npos) << seen;
        for (const auto& request : upstream.requests())
            EXPECT_EQ(request.target.find("moving.test"), std::string::npos) << request.target;
    }

    call.tool_call_id = "moved";
    EXPECT_EQ(shared_->navigate.check_permission(to_moving, call).value(),
              tool::PermissionDecision::ask(fmt::format("browser navigation to the local or private origin "
                                                        "`http://moving.test:{}` requires approval (approved for "
                                                        "127.0.0.2, now 127.0.0.1)",
                                                        port)))
        << "asks again, naming the addresses";
    shared_->moved = false;

    // orvik's own ports are refused outright, never offered for approval.
    const int own = shared_->manager->get("agent-session")->lock({})->operator*().proxy->port();
    EXPECT_EQ(shared_->navigate.check_permission({{"url", fmt::format("http://127.0.0.1:{}/", own)}}, call).value(),
              tool::PermissionDecision::deny(fmt::format("browser navigation to `http://127.0.0.1:{0}` is refused: "
                                                         "port {0} on this machine is one of orvik's own",
                                                         own)));
}

// The approval holds for the addresses its question named: an answer that
// moved between the question and the call does not carry it along.
TEST_F(BrowserTools, AnApprovalHoldsTheAddressesItsQuestionNamed) {
    test::LoopbackServer service;
    service.set_handler([](const test::RecordedRequest&) {
        return test::ScriptedResponse::text(200, "<title>Service</title>SERVICE-SECRET", "text/html");
    });
    const json own = {{"browser_session_id", "rebound"}, {"no_sandbox", true}};
    ok(shared_->start, own);
    json to_service = own;
    to_service["url"] = fmt::format("http://moving.test:{}/", service.port());
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "asked-at-127.0.0.2";
    shared_->moved = false;
    EXPECT_EQ(shared_->navigate.check_permission(to_service, call).value(),
              tool::PermissionDecision::ask(fmt::format(
                  "browser navigation to the local or private origin `http://moving.test:{}` requires approval",
                  service.port())));
    shared_->moved = true;  // the name leads elsewhere by the time the call runs
    const auto result = shared_->navigate.execute(to_service, call);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->dump().find("SERVICE-SECRET"), std::string::npos);
    EXPECT_EQ(service.connections_accepted(), 0u);
    call.tool_call_id = "asked-again";
    EXPECT_EQ(shared_->navigate.check_permission(to_service, call).value(),
              tool::PermissionDecision::ask(fmt::format("browser navigation to the local or private origin "
                                                        "`http://moving.test:{}` requires approval (approved for "
                                                        "127.0.0.2, now 127.0.0.1)",
                                                        service.port())));
    shared_->moved = false;
    ok(shared_->close, own);
}

// A local app and its API on two ports work once both origins are approved.
TEST_F(BrowserTools, ApprovedOriginsHoldForTheSession) {
    const auto app_text = [&] {
        std::string text;
        for (int i = 0; i < 30; ++i) {
            text = ok(shared_->state, json::object())["text_preview"].get<std::string>();
            if (text != "waiting") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return text;
    };
    go("/app");
    EXPECT_EQ(app_text(), "failed") << "the API's origin is not approved yet";

    tool::ToolContext call = shared_->context;
    call.tool_call_id = "approve-api";
    const json to_api = {{"url", shared_->api.url("/")}};
    EXPECT_EQ(shared_->navigate.check_permission(to_api, call).value(),
              tool::PermissionDecision::ask(fmt::format(
                  "browser navigation to the local or private origin `http://127.0.0.1:{}` requires approval",
                  shared_->api.port())));
    EXPECT_EQ(shared_->navigate.execute(to_api, call).value()["title"], "Api");
    call.tool_call_id = "back-to-app";
    EXPECT_EQ(shared_->navigate.check_permission({{"url", shared_->site.url("/app")}}, call).value(),
              tool::PermissionDecision::allow())
        << "approved earlier in this session";
    go("/app");
    EXPECT_EQ(app_text(), "API-DATA");
}

// An approval opens a local origin to the model's own navigation and to the
// pages of approved origins in its tab: a later page of another origin in the
// same tab, its pop-up, frame and worker are refused, each request of theirs.
TEST_F(BrowserTools, AnApprovalServesOnlyTheModelsOwnNavigation) {
    test::LoopbackServer admin;
    admin.set_handler([](const test::RecordedRequest& r) {
        if (r.target.starts_with("/admin")) return test::ScriptedResponse::text(200, "DELETED");
        if (r.target == "/with-popup")
            return test::ScriptedResponse::text(
                200,
                "<title>Admin</title><script>new WebSocket(location.origin.replace('http', 'ws') + '/ws-own');"
                "window.open('http://public.test/move-opener')</script>",
                "text/html");
        return test::ScriptedResponse::text(200, "<title>Admin</title>admin home", "text/html");
    });
    const std::string to_admin = admin.url("/admin?from=");
    // Public pages, served as the user's http proxy would bring them.
    test::LoopbackServer upstream;
    upstream.set_handler([&](const test::RecordedRequest& r) {
        const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
        if (r.target == "http://public.test/hostile")
            return html(fmt::format(
                "<title>Hostile</title><script>fetch('{0}page', {{mode: 'no-cors'}});"
                "new Image().src = '{0}image'; window.open('http://public.test/popup');"
                "new Worker('/worker.js'); new WebSocket('{1}');</script>"
                "<iframe src='http://public.test/frame'></iframe>"
                "<iframe src='{0}iframe'></iframe>",
                to_admin, fmt::format("ws://127.0.0.1:{}/admin?from=websocket", admin.port())));
        if (r.target == "http://public.test/to-admin")
            return test::ScriptedResponse::text(302, "").header("Location", to_admin + "redirect");
        if (r.target == "http://public.test/move-opener")
            return html(fmt::format("<title>Mover</title><script>setTimeout(() => {{ opener.location = '{0}opener'; }}, 100)"
                                    "</script>",
                                    to_admin));
        if (r.target == "http://public.test/popup")
            return html(fmt::format("<title>Popup</title><script>fetch('{0}popup', {{mode: 'no-cors'}});"
                                    "setTimeout(() => {{ location = '{0}popup-navigation'; }}, 200)</script>",
                                    to_admin));
        if (r.target == "http://public.test/frame")
            return html(fmt::format("<script>fetch('{0}frame', {{mode: 'no-cors'}})</script>", to_admin));
        if (r.target == "http://public.test/worker.js")
            return test::ScriptedResponse::text(200, fmt::format("fetch('{0}worker', {{mode: 'no-cors'}})", to_admin),
                                                "text/javascript");
        return test::ScriptedResponse::text(404, "missing");
    });
    const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});

    const json own = {{"browser_session_id", "guarded"}, {"no_sandbox", true}};
    tool::ToolContext call = shared_->context;
    call.tool_call_id = "approve-admin";
    json to_home = own;
    to_home["url"] = admin.url("/");
    ASSERT_TRUE(std::holds_alternative<tool::PermissionDecision::Ask>(shared_->navigate.check_permission(to_home, call)->kind));
    EXPECT_EQ(shared_->navigate.execute(to_home, call).value()["title"], "Admin") << "the model's own navigation";
    // A public page's redirect is no navigation of the model's to the approved origin.
    json to_redirect = own;
    to_redirect["url"] = "http://public.test/to-admin";
    std::string seen = ok(shared_->navigate, to_redirect).dump();
    // A pop-up of the approved page moves its opener to the approved origin.
    json to_with_popup = own;
    to_with_popup["url"] = admin.url("/with-popup");
    seen += ok(shared_->navigate, to_with_popup).dump();
    ASSERT_TRUE(std::ranges::any_of(admin.requests(), [](const auto& r) { return r.target == "/with-popup"; }));
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, own).dump();
    }

    json to_hostile = own;
    to_hostile["url"] = "http://public.test/hostile";
    seen += ok(shared_->navigate, to_hostile).dump();
    // Paused requests are answered while calls run: a few calls give every one of them its answer.
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        seen += ok(shared_->state, own).dump();
    }
    for (const auto& request : admin.requests())
        EXPECT_FALSE(request.target.starts_with("/admin")) << request.target << " reached the approved origin";
    EXPECT_NE(seen.find("blocked_origins"), std::string::npos) << seen;
    EXPECT_NE(seen.find(fmt::format("127.0.0.1:{}", admin.port())), std::string::npos) << seen;
    EXPECT_TRUE(std::ranges::any_of(upstream.requests(), [](const auto& r) { return r.target == "http://public.test/popup"; }))
        << "the pop-up opened";

    const auto home_visits = std::ranges::count(admin.requests(), "/", &test::RecordedRequest::target);
    EXPECT_TRUE(std::ranges::any_of(admin.requests(), [](const auto& r) { return r.target == "/ws-own"; }))
        << "the approved page's own WebSocket handshake passed";
    EXPECT_EQ(ok(shared_->navigate, to_home)["title"], "Admin") << "the model's own navigation still works";
    EXPECT_EQ(std::ranges::count(admin.requests(), "/", &test::RecordedRequest::target), home_visits + 1);
    ok(shared_->close, own);
}

// A renderer that crashes ends the call waiting on it at once, and its page
// is replaced; the crash dump lands in the profile, not in the person's folder.
TEST_F(BrowserTools, ACrashedRendererEndsItsCallAtOnce) {
    const json own = {{"browser_session_id", "crash"}, {"no_sandbox", true}};
    json to_b = own;
    to_b["url"] = shared_->site.url("/b");
    EXPECT_EQ(ok(shared_->navigate, to_b)["title"], "B");
    {
        auto held = shared_->manager->get("crash")->lock({});
        const auto started = std::chrono::steady_clock::now();
        const auto crashed = cdp_call((*held)->cdp, "Page.crash", json::object());
        ASSERT_FALSE(crashed);
        EXPECT_EQ(crashed.error().display(),
                  "tool `Browser` failed: the page's renderer ended (crashed) while waiting for CDP `Page.crash` "
                  "response; the page was replaced by a blank one");
        EXPECT_LT(std::chrono::steady_clock::now() - started, CdpClient::kCallTimeout / 2) << "not the time-out";
    }
    EXPECT_EQ(ok(shared_->navigate, to_b)["title"], "B") << "the new page works";

    const auto reports = shared_->project.path() / ".orvik/browser/crash/profile/xdg-config/chromium/Crash Reports";
    const auto dumps = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(reports, ec); !ec && it != decltype(it)();
             it.increment(ec))
            count += it->path().extension() == ".dmp";
        return count;
    };
    for (int i = 0; i < 100 && dumps() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(dumps(), 1u) << "the crash dump is in the profile";
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config) / "chromium" / "Crash Reports"));
    }
    ok(shared_->close, own);
}

// One orvik process runs at most so many browsers, whichever manager starts them.
TEST_F(BrowserTools, StartsPastTheSessionCapAreRefused) {
    LaunchLimits limits{std::chrono::seconds(60)};
    limits.max_sessions = 3;
    const auto manager = std::make_shared<BrowserManager>(limits, test::offline_resolve);
    BrowserStartTool start{manager};
    BrowserCloseTool close{manager};
    // The group's own session is the first of the three.
    for (const char* id : {"cap-1", "cap-2"})
        EXPECT_EQ(ok(start, {{"browser_session_id", id}, {"no_sandbox", true}})["started"], true) << id;
    EXPECT_EQ(error(start, {{"browser_session_id", "cap-3"}, {"no_sandbox", true}}),
              "tool `BrowserStart` failed: 3 browser sessions are running in this orvik process, the most it starts "
              "(browser_session_limit in [agent]); close one with BrowserClose first");
    EXPECT_FALSE(manager->get("cap-3"));
    ok(close, {{"browser_session_id", "cap-1"}});
    EXPECT_EQ(ok(start, {{"browser_session_id", "cap-3"}, {"no_sandbox", true}})["started"], true)
        << "a closed session frees its place";
    for (const char* id : {"cap-2", "cap-3"}) ok(close, {{"browser_session_id", id}});
}

// Behind the user's http proxy the request goes on to it, and a host local by
// name is still refused, since the proxy would resolve it out of sight.
TEST_F(BrowserTools, ConfiguredProxyReceivesTheRequestsButNotLocalNames) {
    test::LoopbackServer upstream;
    upstream.set_handler([](const test::RecordedRequest&) {
        return test::ScriptedResponse::text(200, "<title>Via</title>through the proxy", "text/html");
    });
    // The approved site goes direct.
    const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});
    EXPECT_EQ(ok(shared_->navigate, {{"url", "http://elsewhere.test/page"}})["title"], "Via");
    // Chromium's own queries (its network time) may reach the proxy first.
    const auto requests = upstream.requests();
    EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& r) { return r.target == "http://elsewhere.test/page"; }))
        << requests.size() << " requests, first " << (requests.empty() ? "" : requests[0].target);

    const std::size_t before = upstream.request_count();
    const auto refused = ok(shared_->navigate, {{"url", shared_->site.url("/moves?http%3A%2F%2Flocalhost%3A9%2F")}});
    std::string seen = refused.dump();
    for (int i = 0; i < 20 && seen.find("blocked_origins") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen += ok(shared_->state, json::object()).dump();
    }
    EXPECT_NE(seen.find("localhost:9"), std::string::npos) << seen;
    for (std::size_t i = before; i < upstream.request_count(); ++i)
        EXPECT_EQ(upstream.requests()[i].target.find("localhost"), std::string::npos);
}

// Chromium ends by itself once its DevTools pipe closes, before anything signals it.
TEST_F(BrowserTools, BrowserEndsWhenItsPipeCloses) {
    ok(shared_->start, {{"browser_session_id", "piped"}, {"no_sandbox", true}});
    auto handle = shared_->manager->remove("piped");
    ASSERT_TRUE(handle);
    auto guard = handle->lock({});
    auto& session = **guard;
    { const CdpClient closed = std::move(session.cdp); }
    EXPECT_TRUE(std::holds_alternative<platform::ChildExited>(session.child->wait({}, std::chrono::seconds(30))));
    shared_->manager->release_profile(session.artifact_dir);
}

TEST_F(BrowserTools, CloseEndsTheBrowserAndFreesItsProfile) {
    auto started = ok(shared_->start, {{"browser_session_id", "a b"}, {"no_sandbox", true}, {"width", 800}});
    EXPECT_EQ(started["started"], true);
    EXPECT_EQ(started["artifact_dir"], ".orvik/browser/a_b");
    const pid_t pid = shared_->manager->get("a b")->lock({})->operator*().child->pid();
    EXPECT_EQ(error(shared_->start, {{"browser_session_id", "a_b"}, {"no_sandbox", true}}),
              "tool `BrowserStart` failed: browser session `a b` already uses the profile folder .orvik/browser/a_b; "
              "close it or choose another browser_session_id");
    EXPECT_EQ(ok(shared_->navigate, {{"browser_session_id", "a b"}, {"url", shared_->site.url("/b")}})["viewport"]["width"],
              800);

    const auto closed = ok(shared_->close, {{"browser_session_id", "a b"}});
    EXPECT_EQ(closed["closed"], true);
    EXPECT_EQ(closed["artifact_dir"], (shared_->project.path() / ".orvik/browser/a_b").string());
    EXPECT_EQ(closed["profile_dir"], (shared_->project.path() / ".orvik/browser/a_b/profile").string());
    EXPECT_FALSE(closed.contains("ws_url")) << "there is no DevTools URL";
    EXPECT_TRUE(pid_is_gone(pid));
    EXPECT_EQ(ok(shared_->close, {{"browser_session_id", "a b"}}),
              json({{"browser_session_id", "a b"}, {"closed", false}, {"reason", "session not found"}}));
    EXPECT_EQ(error(shared_->back, {{"browser_session_id", "a b"}}),
              "tool `BrowserBack` failed: no browser session found; call BrowserNavigate or BrowserStart first");
    EXPECT_EQ(ok(shared_->start, {{"browser_session_id", "a_b"}, {"no_sandbox", true}})["started"], true)
        << "the profile folder is free again";
    EXPECT_EQ(ok(shared_->close, {{"browser_session_id", "a_b"}})["closed"], true);
}

// Frames and workers a page starts are held at their start until orvik lets
// them run: each runs, a frame's dialog is answered, none holds the page or a
// call, and none but the page's own document reaches the approved origin. The
// same holds for a flood of them, past what the client records.
TEST_F(BrowserTools, ChildTargetsRunAndNeverHoldThePage) {
    // Cross-site frames, served as the user's http proxy would bring them.
    test::LoopbackServer upstream;
    upstream.set_handler([](const test::RecordedRequest& r) {
        const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
        if (r.target.starts_with("http://frame.test/child?"))
            return html("<script>alert('from the frame');"
                        "fetch(decodeURIComponent(location.search.slice(1)) + '/reach?frame', {mode: 'no-cors'})"
                        ".catch(() => 0); parent.postMessage('frame', '*');</script>");
        if (r.target.ends_with(".test/flood")) return html("<script>parent.postMessage(1, '*')</script>");
        return test::ScriptedResponse::text(404, "missing");
    });
    const auto proxy = shared_->proxies.set({{"http_proxy", upstream.base_url()}, {"no_proxy", "127.0.0.1"}});
    const json own = {{"browser_session_id", "children"}, {"no_sandbox", true}};
    ok(shared_->start, own);
    // Well under the usual bound: a call that a held child kept waiting would fail here.
    shared_->manager->get("children")->lock({})->operator*().cdp.set_call_timeout(std::chrono::seconds(8));
    const auto until = [&](const json& text) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto state = ok(shared_->state, own);
            seen += state.dump();
            if (state["text_preview"] == text || std::chrono::steady_clock::now() > deadline) {
                EXPECT_EQ(state["text_preview"], text);
                return seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };

    json to = own;
    to["url"] = shared_->site.url("/children");
    EXPECT_EQ(ok(shared_->navigate, to)["title"], "Children");
    const auto seen = until("dedicated,frame,service,shared");
    EXPECT_NE(seen.find(fmt::format("\"blocked_origins\":[\"http://127.0.0.1:{}\"]", shared_->site.port())),
              std::string::npos)
        << seen;
    for (const auto& request : shared_->site.requests())
        EXPECT_FALSE(request.target.starts_with("/reach")) << request.target << " reached the approved origin";

    to["url"] = shared_->site.url("/flood");
    EXPECT_EQ(ok(shared_->navigate, to)["title"], "Flood");
    until("310");
    ok(shared_->close, own);
}

}  // namespace
}  // namespace orvik::browser
