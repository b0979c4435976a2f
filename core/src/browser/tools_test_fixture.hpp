// The browser tools' test fixture: real headless Chromium on loopback pages, one browser for the group.
#pragma once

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

// The heading holds a run of spaces and a line break, so its source text differs from what
// Chromium renders. The password field starts with a value, and a hidden input and two unseen
// buttons sit beside the usable controls. The button joins the name with the option's value, not
// its label: typing Ada and choosing Green puts "Hello Ada g" in the out element.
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

// Labels run from b1 to b130, so the number on the last button a result lists also tells how far
// down the page it got.
std::string buttons_page() {
    std::string page = "<!doctype html><title>Buttons</title><body>";
    for (int i = 1; i <= 130; ++i) page += "<button>b" + std::to_string(i) + "</button>";
    return page + "</body>";
}

// The false argument makes the request synchronous: the script goes no further until the site has
// answered, so a test that sees /busy-now in the site's requests knows the loop is about to start.
// The site answers it with a 404, which does not make send() throw. The text ends in a semicolon
// because callers paste the loop straight after it.
constexpr std::string_view kBusyNow =
    "const now = new XMLHttpRequest(); now.open('GET', '/busy-now', false); now.send();";

// A child's request to its origin's path, then the child's name, marked when the request went through.
constexpr std::string_view kReachThen =
    "((path, name) => fetch(location.origin + path, {mode: 'no-cors'}).then(() => name + ' reached', () => name))(";

// Compares the whole target, query included, and the first match wins. So /b gives page B while
// /b?3 matches nothing here and falls through to the 404 at the end. The answer depends on the
// request alone; pages that need another server's port are built in the handler that Shared
// installs.
test::ScriptedResponse page_for(const test::RecordedRequest& request) {
    const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
    if (request.target == "/form") return html(std::string(kFormPage));
    // With the body margin at zero, the height to scroll comes from the one 5000px block.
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
    // Cancelling beforeunload asks Chromium to confirm before the page is left. Chromium shows
    // that prompt only once the page has had a user gesture, so a test has to click or type here
    // first.
    if (request.target == "/leave")
        return html("<!doctype html><title>Leave</title><body style='height:900px'><script>"
                    "onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'stay'; };</script></body>");
    // A page that takes over the builtins a page script leans on.
    if (request.target == "/hostile-builtins")
        return html("<!doctype html><title>Real title</title><body><input id=name><button id=go "
                    "onclick=\"out.textContent = 'hi ' + document.getElementById('name').value\">Go</button>"
                    "<div id=out></div><p>" + [] {
                        // Words word0 to word2999, each with a trailing space, come to 25,890
                        // characters. They are put into the markup before the page is sent, so the
                        // builtins replaced by the script below play no part in making them.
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
    // Counts the keys kept for this origin and shows the number in the title: "items 0" with empty
    // storage, "items 1" when /store alone has saved its key. The login that /fill keeps counts as
    // well.
    if (request.target == "/stored")
        return html("<!doctype html><title>Stored</title><script>"
                    "document.title = 'items ' + localStorage.length;</script>");
    // Requests from a dedicated worker and a service worker as well as from the page.
    if (request.target == "/workers")
        return html("<!doctype html><title>Workers</title><div id=out>waiting</div><script>"
                    "const w = new Worker('/worker.js'); w.onmessage = (e) => { out.textContent = e.data; };"
                    "navigator.serviceWorker.register('/sw.js');</script>");
    // The worker passes what it fetched back to the page, so the out element changes from
    // "waiting" to WORKER-DATA only if the worker's own request was let through.
    if (request.target == "/worker.js")
        return test::ScriptedResponse::text(200, "fetch('/from-worker').then(r => r.text()).then(t => postMessage(t))",
                                            "text/javascript");
    // waitUntil keeps the installation open until the fetch settles, and a rejected fetch makes
    // the installation fail. Nothing is posted to the page, so this request shows only in the
    // site's record. The content type matters: browsers refuse a service worker script that is not
    // served as JavaScript.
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
    // Each pop-up gets its own query, /b?0 to /b?29, so their requests can be told apart. None of
    // them equals /b, so they load the 404 body and not page B.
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
                    "const shared = new SharedWorker(blob(\"onconnect = (e) => " + std::string(kReachThen) +
                    "'/reach?shared', 'shared').then((m) => e.ports[0].postMessage(m))\"));"
                    "shared.port.onmessage = note;"
                    "navigator.serviceWorker.onmessage = note;"
                    "navigator.serviceWorker.register('/children-sw.js').then(() => navigator.serviceWorker.ready)"
                    ".then((r) => r.active.postMessage('ping'));"
                    "const frame = (src) => { const f = document.createElement('iframe'); f.src = src; document.body.append(f); };"
                    "frame('http://frame.test/child?' + encodeURIComponent(location.origin));"
                    "frame('http://localhost:' + location.port + '/reach?localhost-frame');</script>");
    // Answers the page's ping through e.source, the client that sent it. kReachThen ends in an
    // open parenthesis, so the arguments and the closing one are supplied here. The page receives
    // "service reached" if the fetch resolved and plain "service" if it was rejected, which
    // separates a worker that ran from one that also got through.
    if (request.target == "/children-sw.js")
        return test::ScriptedResponse::text(
            200, "onmessage = (e) => " + std::string(kReachThen) + "'/reach?service', 'service').then((m) => e.source.postMessage(m))",
            "text/javascript");
    // More children than the client records, each posting back once it runs.
    if (request.target == "/flood")
        return html("<!doctype html><title>Flood</title><div id=out>0</div><script>"
                    "let n = 0; const bump = () => { out.textContent = ++n; }; addEventListener('message', bump);"
                    "const src = URL.createObjectURL(new Blob(['postMessage(1)'])); const keep = [];"
                    "for (let i = 0; i < 300; i++) { const w = new Worker(src); w.onmessage = bump; keep.push(w); }"
                    "for (let i = 0; i < 10; i++) { const f = document.createElement('iframe');"
                    "f.src = 'http://f' + i + '.test/flood'; document.body.append(f); }</script>");
    // One mebibyte of filler. The attachment disposition makes Chromium treat the navigation as a
    // download, so no document from this address replaces the current page.
    if (request.target == "/download")
        return test::ScriptedResponse::text(200, std::string(1 << 20, 'x'), "application/octet-stream")
            .header("Content-Disposition", "attachment; filename=orvik-fetched.bin");
    // A document whose root is not html: document.body is null here, so a page script that assumes
    // a body would throw.
    if (request.target == "/svg")
        return test::ScriptedResponse::text(200, "<svg xmlns='http://www.w3.org/2000/svg'><text>x</text></svg>",
                                            "image/svg+xml");
    // Also answers the paths the pages above request without a branch of their own, such as
    // /busy-now and /reach?shared. A fetch resolves on a 404 as it does on a 200, so those
    // children still report "reached".
    return test::ScriptedResponse::text(404, "missing");
}

// One Chromium, one loopback site and the ten session tools for the group.
struct Shared {
    // Members are built in this order and destroyed in reverse. The directory must exist before
    // the Chromium wrapper is written into it, and it must outlast the manager that launches the
    // wrapper.
    test::TempDir bin{"chromium-wrapper"};
    test::TempDir project{"browser-project"};
    test::LoopbackServer site;
    std::optional<std::filesystem::path> chromium = test::write_offline_chromium(bin.path());
    // Generous: a loaded machine may take long to bring Chromium up.
    // A second local service that no page may reach unapproved.
    test::LoopbackServer other;
    // Stands on its own port, which makes it a different origin from the site; the /app page
    // fetches /data from it.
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
    // One context serves all calls, so the tools meet in the same session.
    tool::ToolContext context;
    std::mutex progress_mutex;
    // Guarded by progress_mutex: the sender in the context appends, take_progress empties.
    std::vector<tool::ToolProgressUpdate> progress;

    // The tools take the manager in their initialisers, so they must stay below it. Sharing that
    // one manager is what lets a page opened by navigate be read by state or clicked by click.
    BrowserStartTool start{manager};
    BrowserCloseTool close{manager};
    BrowserNavigateTool navigate{manager};
    BrowserStateTool state{manager};
    BrowserBackTool back{manager};
    BrowserScrollTool scroll{manager};
    BrowserScreenshotTool screenshot{manager};
    // Click, type and select are one class; the action passed here is what tells them apart.
    BrowserInputTool click{manager, kClickAction};
    BrowserInputTool type{manager, kTypeAction};
    BrowserInputTool select{manager, kSelectAction};

    // Kept and not asserted on the spot, because a fatal GoogleTest assertion cannot be used in a
    // constructor. SetUp checks it before each test.
    Result<json> first_start;
    // Read straight after the first start, before a test has run a tool, so it can serve as a
    // baseline for later command ids. It stays 0 if there is no Chromium or no session.
    std::uint64_t first_command_id = 0;

    // The order matters: the servers get their handlers and the context its session, directory and
    // Chromium path before the start tool runs, since that call reads the context.
    Shared() {
        // Every path gives the same body, so finding OTHER-SECRET in a tool's result proves that a
        // page read this server.
        other.set_handler([](const test::RecordedRequest&) {
            return test::ScriptedResponse::text(200, "<title>Other</title>OTHER-SECRET", "text/html");
        });
        api.set_handler([](const test::RecordedRequest& r) {
            // The header lets a script from the site's origin read the body. Without it the fetch
            // on /app would be rejected and the page would show "failed".
            if (r.target == "/data")
                return test::ScriptedResponse::text(200, "API-DATA").header("Access-Control-Allow-Origin", "*");
            return test::ScriptedResponse::text(200, "<title>Api</title>api", "text/html");
        });
        // Handles the paths that need another server's port or part of the target, and leaves the
        // rest to page_for. It captures this, so the Shared object must stay at one address.
        site.set_handler([this](const test::RecordedRequest& request) {
            const auto html = [](std::string body) { return test::ScriptedResponse::text(200, std::move(body), "text/html"); };
            const std::string to_other = fmt::format("http://127.0.0.1:{}/", other.port());
            // The browser follows this itself: the address first asked for is on the site, the one
            // it ends at is on the other server.
            if (request.target == "/redirect-other") return test::ScriptedResponse::text(302, "").header("Location", to_other);
            if (request.target.starts_with("/moves?"))
                return html("<title>Moves</title><script>setTimeout(() => { location = decodeURIComponent('" +
                            request.target.substr(7) + "') }, 50)</script>");
            // The out element tells the outcomes apart: "waiting" until the fetch settles, then
            // API-DATA if it got through or "failed" if it was rejected.
            if (request.target == "/app")
                return html(fmt::format("<title>App</title><div id=out>waiting</div><script>fetch('http://127.0.0.1:{}/data')"
                                        ".then(r => r.text()).then(t => out.textContent = t, () => out.textContent = "
                                        "'failed')</script>",
                                        api.port()));
            return page_for(request);
        });
        // The manager looks sessions up by this id; the get call at the end of this constructor
        // must use the same string.
        context.session_id = "agent-session";
        context.cwd = project.path();
        // Set in the context's own environment, so the process environment is left alone.
        if (chromium) context.env["ORVIK_CHROME_PATH"] = chromium->string();
        // Takes the lock because an update may arrive on another thread than the one collecting
        // them.
        context.progress = tool::ProgressSender([this](tool::ToolProgressUpdate u) {
            std::lock_guard lock(progress_mutex);
            progress.push_back(std::move(u));
        });
        // Leaves first_start without a launch result, which is why SetUp tests for Chromium before
        // it looks at first_start.
        if (!chromium) return;
        // Chromium will not start as root with its sandbox on, and many containers lack what the
        // sandbox needs.
        first_start = start.execute({{"no_sandbox", true}}, context);
        // The lock is a temporary that lives to the end of the statement, so the session is held
        // just while the id is read and is free for the first test.
        if (auto session = manager->get("agent-session")) first_command_id = session->lock({})->operator*().cdp.next_id();
    }
    Result<json> run(const tool::Tool& tool, json args) { return tool.execute(std::move(args), context); }
    // Swaps in an empty list under the lock, so each update is handed out once and a second call
    // returns only what came in between.
    std::vector<tool::ToolProgressUpdate> take_progress() {
        std::lock_guard lock(progress_mutex);
        return std::exchange(progress, {});
    }
};

// Tests share one browser, so the open page, cookies, storage and the site's recorded requests
// carry over from one to the next. SetUp clears only the progress list; a test should navigate to
// the page it needs first.
class BrowserTools : public testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = new Shared(); }
    // Deleting here, not at program exit, ends the shared object at a known point: tools first,
    // then the manager, then the servers and directories. The null pointer keeps a stale address
    // from being used if the suite is repeated.
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        ORVIK_NEEDS(shared_->chromium, "chromium");
        ASSERT_TRUE(shared_->first_start) << shared_->first_start.error().display();
        // Drops updates left by the launch or by the previous test, so a test sees only its own.
        shared_->take_progress();
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the test goes on with a null json.
    json ok(const tool::Tool& tool, json args) {
        auto result = shared_->run(tool, std::move(args));
        EXPECT_TRUE(result) << tool.definition().name << ": " << result.error().display();
        return result ? *result : json();
    }
    // The mirror of ok: the call must fail, and its message is returned for matching. An
    // unexpected success is reported with its result and gives an empty string.
    std::string error(const tool::Tool& tool, json args) {
        auto result = shared_->run(tool, std::move(args));
        EXPECT_FALSE(result) << result->dump();
        return result ? std::string() : result.error().display();
    }
    // Goes through ok, so a navigation expected to be refused must call error with the navigate
    // tool instead.
    json go(std::string_view path) { return ok(shared_->navigate, {{"url", shared_->site.url(path)}}); }
    // Compares the full target and counts the site's whole record, not just this test's share. If
    // /busy-now was already seen twice, wait for 3 to catch the next one.
    static std::ptrdiff_t site_requests_for(std::string_view target) {
        return std::ranges::count(shared_->site.requests(), target, &test::RecordedRequest::target);
    }
    // Waits, generously, until the site has had `count` requests for `target`.
    static bool site_saw(std::string_view target, std::ptrdiff_t count) {
        // A steady clock keeps the 30 seconds right if the system time is changed. The count is
        // tested before the deadline, so a count already reached returns at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (site_requests_for(target) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Null outside the suite; the static helpers read it without a check, so they may be called
    // only while the suite is set up.
    static inline Shared* shared_ = nullptr;
};

}  // namespace
}  // namespace orvik::browser
