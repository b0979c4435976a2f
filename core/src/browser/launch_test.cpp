// Launch failures against a fake browser program, the executable search, and the DevTools HTTP steps.
#include "browser/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace orvik::browser {
namespace {

using nlohmann::json;

// Records its requests beside itself, then acts out a mode. The shell wrapper
// records the pid and argv before the interpreter starts, which can take
// seconds on a loaded machine: longer than the readiness wait itself.
constexpr std::string_view kFakeBrowser = R"PY(
import http.server, json, os, sys, time
mode, args = sys.argv[1], sys.argv[2:]
here = os.path.dirname(os.path.abspath(__file__))
port = int(next(a for a in args if a.startswith("--remote-debugging-port=")).split("=", 1)[1])
if mode == "never":
    time.sleep(600)
if mode == "slow":
    time.sleep(3)

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, status, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        with open(os.path.join(here, "requests"), "a") as f:
            f.write("GET " + self.path + "\n")
        if self.path == "/json/version":
            self.answer(200, {"Browser": "Fake"})
        elif mode == "put405_get404":
            self.answer(404)
        else:
            self.answer(200, {"id": "x"})
    def do_PUT(self):
        with open(os.path.join(here, "requests"), "a") as f:
            f.write("PUT " + self.path + "\n")
        self.answer(405 if mode == "put405_get404" else 200, {"id": "x"})

http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

class FakeBrowser {
public:
    explicit FakeBrowser(std::string_view mode) {
        dir_.write("fake_browser.py", kFakeBrowser);
        const auto here = dir_.path().string();
        const auto wrapper = dir_.write("browser", "#!/bin/sh\necho $$ > '" + here + "/pid'\nprintf '%s\\n' \"$@\" > '" +
                                                       here + "/argv'\nexec python3 '" + here + "/fake_browser.py' " +
                                                       std::string(mode) + " \"$@\"\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        context_.cwd = project_.path();
        context_.session_id = "s 1";
        context_.env["ORVIK_CHROME_PATH"] = wrapper.string();
        context_.progress = tool::ProgressSender([this](tool::ToolProgressUpdate u) { progress_.push_back(std::move(u)); });
    }
    Result<BrowserSession> launch(const json& args = {{"no_sandbox", true}}, LaunchLimits timing = {}) {
        return launch_managed_chromium(context_.session_id, args, context_, timing);
    }
    pid_t pid() const { return std::stoi(test::read_file(dir_.path() / "pid")); }
    json argv() const {
        json args = json::array();
        std::istringstream in(test::read_file(dir_.path() / "argv"));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    std::string requests() const { return test::read_file(dir_.path() / "requests"); }
    const std::filesystem::path& project() const { return project_.path(); }
    const std::vector<tool::ToolProgressUpdate>& progress() const { return progress_; }

private:
    test::TempDir dir_{"fake-browser"};
    test::TempDir project_{"browser-project"};
    tool::ToolContext context_;
    std::vector<tool::ToolProgressUpdate> progress_;
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(BrowserLaunch, FailuresEndTheBrowserAndKeepTheFolders) {
    const struct {
        const char* mode;
        const char* error;
        const char* requests;
    } cases[] = {
        {"put405_get404", "tool `BrowserStart` failed: failed to create browser target: HTTP 404 Not Found",
         "GET /json/version\nPUT /json/new?about:blank\nGET /json/new?about:blank\n"},
        {"no_ws_url", "tool `BrowserStart` failed: browser target did not include webSocketDebuggerUrl",
         "GET /json/version\nPUT /json/new?about:blank\n"},
        // Ready only after 3 s: still within the readiness attempts.
        {"slow", "tool `BrowserStart` failed: browser target did not include webSocketDebuggerUrl",
         "GET /json/version\nPUT /json/new?about:blank\n"},
    };
    for (const auto& c : cases) {
        FakeBrowser fake(c.mode);
        // Generous: a loaded machine may take seconds to start the fake's interpreter.
        auto session = fake.launch({{"no_sandbox", true}}, {600, std::chrono::milliseconds(100)});
        ASSERT_FALSE(session) << c.mode;
        EXPECT_EQ(session.error().display(), c.error) << c.mode;
        EXPECT_EQ(fake.requests(), c.requests) << c.mode;
        EXPECT_TRUE(process_gone(fake.pid())) << c.mode;
        EXPECT_TRUE(std::filesystem::is_directory(fake.project() / ".orvik/browser/s_1/downloads")) << c.mode;
    }
}

TEST(BrowserLaunch, ReadinessTimeOutKillsTheBrowser) {
    FakeBrowser fake("never");
    auto session = fake.launch({{"width", 800}, {"headless", false}});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().display(), "tool `BrowserStart` failed: timed out waiting for Chromium DevTools endpoint");
    EXPECT_TRUE(process_gone(fake.pid()));

    const auto argv = fake.argv();
    ASSERT_EQ(argv.size(), 15u) << argv;
    EXPECT_EQ(argv[1], "--user-data-dir=" + (fake.project() / ".orvik/browser/s_1/profile").string());
    EXPECT_EQ(argv[8], "--window-size=800,900");
    EXPECT_TRUE(argv[9].get<std::string>().starts_with("--proxy-server=http://127.0.0.1:")) << argv[9];
    EXPECT_EQ(argv[14], "about:blank") << "windowed, sandboxed: nothing after about:blank";
    ASSERT_EQ(fake.progress().size(), 1u);
    EXPECT_EQ(fake.progress()[0].message, "starting managed Chromium");
    EXPECT_EQ(fake.progress()[0].data, json({{"port", std::stoi(argv[0].get<std::string>().substr(24))}}));
}

TEST(BrowserLaunch, RefusedBeforeAnythingStarts) {
    FakeBrowser fake("never");
    for (const auto& [args, error] : std::vector<std::pair<json, std::string>>{
             {{{"height", 239}}, "validation error: viewport must be at least 320x240"},
             {{{"allowed_domains", "a.com"}}, "validation error: `allowed_domains` must be an array of strings"},
         }) {
        auto session = fake.launch(args);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().display(), error);
    }
    EXPECT_FALSE(std::filesystem::exists(fake.project() / ".orvik")) << "nothing is created for a refused call";
}

// A cloned repository's link must not give the browser a profile or downloads folder elsewhere.
TEST(BrowserLaunch, FoldersAreNeverReachedThroughALink) {
    FakeBrowser fake("never");
    test::TempDir elsewhere("elsewhere");
    std::filesystem::create_directories(fake.project() / ".orvik");
    std::filesystem::create_directory_symlink(elsewhere.path(), fake.project() / ".orvik/browser");
    auto session = fake.launch();
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().display().starts_with("tool `Browser` failed: refusing to use ")) << session.error().display();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_FALSE(std::filesystem::exists(fake.project() / "pid"));
}

TEST(BrowserLaunch, MissingExecutable) {
    test::TempDir project;
    tool::ToolContext context;
    context.cwd = project.path();
    context.env["ORVIK_CHROME_PATH"] = "/nonexistent/chrome";
    auto session = launch_managed_chromium("x", json::object(), context);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().display(),
              "tool `BrowserStart` failed: failed to start Chromium from `/nonexistent/chrome`: No such file or directory");
}

TEST(BrowserLaunch, ExecutableSearch) {
    test::TempDir bin;
    for (const auto& [name, status] : {std::pair{"chromium", 1}, std::pair{"chromium-browser", 0}}) {
        const auto script = bin.write(name, "#!/bin/sh\nexit " + std::to_string(status) + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    tool::ToolContext context;
    context.env["ORVIK_CHROME_PATH"] = "";
    {
        test::EnvGuard path("PATH", bin.path().string());
        EXPECT_EQ(find_browser_executable(context).value(), "chromium-browser") << "a failing --version is skipped";
    }
    test::TempDir empty;
    test::EnvGuard path("PATH", empty.path().string());
    auto none = find_browser_executable(context);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(),
              "configuration error: no Chromium-compatible browser found; install Chromium/Chrome/Edge or set "
              "ORVIK_CHROME_PATH. In WSL, set ORVIK_CHROME_PATH to msedge.exe or the Windows Edge msedge.exe path.");
    context.env["ORVIK_CHROME_PATH"] = "/opt/my chrome";
    EXPECT_EQ(find_browser_executable(context).value(), "/opt/my chrome") << "an override is taken unchecked";
}

// Mended: the DevTools requests never go through a proxy of the environment.
TEST(BrowserLaunch, DevToolsEndpointsBypassProxiesAndFallBackToGet) {
    test::LoopbackServer server;
    server.set_handler([&](const test::RecordedRequest& r) {
        if (r.target == "/json/version") return test::ScriptedResponse::json(200, {{"Browser", "x"}});
        if (r.method == "PUT") return test::ScriptedResponse::text(405, "");
        return test::ScriptedResponse::json(200, {{"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/page/A"}});
    });
    test::EnvGuard proxy("http_proxy", "http://127.0.0.1:" + std::to_string(test::LoopbackServer().port()));
    test::EnvGuard no_proxy("no_proxy", std::nullopt);
    test::EnvGuard no_proxy_upper("NO_PROXY", std::nullopt);
    EXPECT_TRUE(wait_for_devtools(server.port(), {}));
    EXPECT_EQ(create_page_target(server.port(), {}).value(), "ws://127.0.0.1:1/devtools/page/A");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].target, "/json/new?about:blank");
}

TEST(BrowserLaunch, TargetReplyErrors) {
    const struct {
        test::ScriptedResponse response;
        const char* error;
    } cases[] = {
        {test::ScriptedResponse::text(200, "<html>"),
         "tool `BrowserStart` failed: failed to parse browser target response: "},
        {test::ScriptedResponse::json(200, {{"webSocketDebuggerUrl", 5}}),
         "tool `BrowserStart` failed: browser target did not include webSocketDebuggerUrl"},
        {test::ScriptedResponse::text(460, ""), "tool `BrowserStart` failed: failed to create browser target: HTTP 460 <unknown status code>"},
    };
    for (const auto& c : cases) {
        test::LoopbackServer server;
        server.set_handler([&](const test::RecordedRequest&) { return c.response; });
        auto url = create_page_target(server.port(), {});
        ASSERT_FALSE(url);
        EXPECT_TRUE(url.error().display().starts_with(c.error)) << url.error().display();
    }
}

}  // namespace
}  // namespace orvik::browser
