// Launches against a fake browser program on the DevTools pipe, and the executable search.
#include "browser/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "browser/session_folders.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace orvik::browser {
namespace {

using nlohmann::json;

// Speaks DevTools on descriptors 3 and 4, recording the commands beside
// itself, and acts out a mode. The shell wrapper records the pid and argv
// before the interpreter starts, which can take seconds on a loaded machine.
constexpr std::string_view kFakeBrowser = R"PY(
import json, os, sys, time
mode, args = sys.argv[1], sys.argv[2:]
here = os.path.dirname(os.path.abspath(__file__))
if "--remote-debugging-pipe" not in args:
    sys.exit(2)
if mode == "never":
    time.sleep(600)
if mode == "exit":
    sys.exit(0)
if mode == "slow":
    time.sleep(3)
commands, replies = os.fdopen(3, "rb", buffering=0), os.fdopen(4, "wb", buffering=0)
buffer = b""
while True:
    chunk = commands.read(65536)
    if not chunk:
        break
    buffer += chunk
    while b"\0" in buffer:
        text, buffer = buffer.split(b"\0", 1)
        command = json.loads(text)
        method = command["method"]
        with open(os.path.join(here, "requests"), "a") as f:
            f.write(method + (" @" + command["sessionId"] if "sessionId" in command else "") + "\n")
        reply = {"id": command["id"], "result": {}}
        if method == "Target.createTarget":
            reply["result"] = {"targetId": "T"}
            if mode != "ok":
                reply = {"id": command["id"], "error": {"code": -32000, "message": "no pages"}}
        elif method == "Target.attachToTarget":
            reply["result"] = {"sessionId": "S"}
        replies.write(json.dumps(reply).encode() + b"\0")
)PY";

// Builds a real program for the launcher to start: a shell wrapper in one temporary folder, with a
// second folder as the project. The wrapper is named through ORVIK_CHROME_PATH and leaves `pid`,
// `argv` and, through the script, `requests` beside itself, which the accessors read back. Nothing
// starts until launch() is called.
class FakeBrowser {
public:
    explicit FakeBrowser(std::string_view mode) {
        dir_.write("fake_browser.py", kFakeBrowser);
        const auto here = dir_.path().string();
        // `exec` replaces the shell within the same process, so the pid written from `$$` stays
        // that of the interpreter, the process the launcher has to end. The paths are
        // single-quoted so that spaces survive; the mode is not, so it must be one word.
        const auto wrapper = dir_.write("browser", "#!/bin/sh\necho $$ > '" + here + "/pid'\nprintf '%s\\n' \"$@\" > '" +
                                                       here + "/argv'\nexec python3 '" + here + "/fake_browser.py' " +
                                                       std::string(mode) + " \"$@\"\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        context_.cwd = project_.path();
        // The space is deliberate: the tests expect the session's folder under the sanitised name
        // `s_1`.
        context_.session_id = "s 1";
        context_.env["ORVIK_CHROME_PATH"] = wrapper.string();
        // The callback captures `this`, so the object has to stay where it was built for as long
        // as the context may report progress.
        context_.progress = tool::ProgressSender([this](tool::ToolProgressUpdate u) { progress_.push_back(std::move(u)); });
    }
    // Passing `args` replaces the default object whole: a test that gives its own arguments runs
    // sandboxed unless it repeats `no_sandbox`.
    Result<BrowserSession> launch(const json& args = {{"no_sandbox", true}}, LaunchLimits timing = {}) {
        return launch_managed_chromium(context_.session_id, args, context_, timing);
    }
    // std::stoi stops at the newline that `echo` adds, and throws when the text holds no number.
    pid_t pid() const { return std::stoi(test::read_file(dir_.path() / "pid")); }
    // The wrapper prints one argument per line, so an argument containing a newline would show up
    // here as two entries.
    json argv() const {
        json args = json::array();
        std::istringstream in(test::read_file(dir_.path() / "argv"));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    // One line per command in order of arrival, with ` @` and the session id added for commands
    // sent to a page session.
    std::string requests() const { return test::read_file(dir_.path() / "requests"); }
    const std::filesystem::path& project() const { return project_.path(); }
    const std::vector<tool::ToolProgressUpdate>& progress() const { return progress_; }

private:
    test::TempDir dir_{"fake-browser"};
    test::TempDir project_{"browser-project"};
    tool::ToolContext context_;
    std::vector<tool::ToolProgressUpdate> progress_;
};

// Signal 0 delivers nothing and only asks whether the pid exists. An exited child that nobody has
// waited for still exists, so true also means that the launcher reaped it. Checking ESRCH keeps a
// permission error from passing as an ended process.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The rows fail at different stages. `no_target` and `slow` answer the setup commands and refuse
// the target, because the script grants one only in mode `ok`; `exit` leaves before it opens its
// descriptors, so no command is recorded.
TEST(BrowserLaunch, FailuresEndTheBrowserAndKeepTheFolders) {
    // The commands expected before the first target is asked for; the comparison is on exact text,
    // so their order counts.
    constexpr const char* kBrowserSetup =
        "Browser.getVersion\nTarget.setDiscoverTargets\nTarget.setAutoAttach\nBrowser.setDownloadBehavior\n";
    const struct {
        const char* mode;
        const char* error;
        std::string requests;
    } cases[] = {
        {"no_target", R"(tool `Browser` failed: CDP `Target.createTarget` failed: {"code":-32000,"message":"no pages"})",
         std::string(kBrowserSetup) + "Target.createTarget\n"},
        // Ready only after 3 s: still within the readiness wait.
        {"slow", R"(tool `Browser` failed: CDP `Target.createTarget` failed: {"code":-32000,"message":"no pages"})",
         std::string(kBrowserSetup) + "Target.createTarget\n"},
        {"exit", "tool `BrowserStart` failed: Chromium closed its CDP pipe before it was ready", ""},
    };
    // Each row gets a new fake, since the script appends to `requests` and a shared folder would
    // mix the rows.
    for (const auto& c : cases) {
        FakeBrowser fake(c.mode);
        // Generous: a loaded machine may take seconds to start the fake's interpreter.
        auto session = fake.launch({{"no_sandbox", true}}, {std::chrono::seconds(60)});
        ASSERT_FALSE(session) << c.mode;
        EXPECT_EQ(session.error().display(), c.error) << c.mode;
        EXPECT_EQ(fake.requests(), c.requests) << c.mode;
        EXPECT_TRUE(process_gone(fake.pid())) << c.mode;
        // The session id `s 1` turns into the folder `s_1`, which has to outlive the failed
        // launch.
        EXPECT_TRUE(std::filesystem::is_directory(fake.project() / ".orvik/browser/s_1/downloads")) << c.mode;
    }
}

// In this mode the script sleeps for 600 s without reading a command, so the 2 s limit is what
// ends the wait. The argument list can still be checked afterwards because the wrapper wrote it
// before the interpreter started.
TEST(BrowserLaunch, ReadinessTimeOutKillsTheBrowser) {
    FakeBrowser fake("never");
    // No height is given, so the default of 900 joins the width of 800 in `--window-size=800,900`
    // below.
    auto session = fake.launch({{"width", 800}, {"headless", false}}, {std::chrono::seconds(2)});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().display(), "tool `BrowserStart` failed: timed out waiting for Chromium on its CDP pipe");
    EXPECT_TRUE(process_gone(fake.pid()));

    const auto argv = fake.argv();
    // Must be an ASSERT: the checks below index up to 14, and reading past the end of a const json
    // array is undefined.
    ASSERT_EQ(argv.size(), 15u) << argv;
    EXPECT_EQ(argv[0], "--remote-debugging-pipe");
    EXPECT_EQ(argv[1], "--user-data-dir=" + (fake.project() / ".orvik/browser/s_1/profile").string());
    EXPECT_EQ(argv[8], "--window-size=800,900");
    // Only the prefix is compared, as the port differs from run to run.
    EXPECT_TRUE(argv[9].get<std::string>().starts_with("--proxy-server=http://127.0.0.1:")) << argv[9];
    EXPECT_EQ(argv[14], "about:blank") << "windowed, sandboxed: nothing after about:blank";
    ASSERT_EQ(fake.progress().size(), 1u);
    EXPECT_EQ(fake.progress()[0].message, "starting managed Chromium");
    EXPECT_EQ(fake.progress()[0].data, json::object()) << "there is no port to report";
}

// The page is a session of its own on the pipe; the browser ends once the record lets go of its pipe.
TEST(BrowserLaunch, PageSessionOnThePipe) {
    // `ok` is the mode in which Target.createTarget succeeds, so the launch can get as far as a
    // page session.
    FakeBrowser fake("ok");
    // Left by an orvik that was killed: tidied before the browser starts.
    const auto record = SessionFolderRecord::of_user();
    // Uses the sanitised name `s_1` directly, so that the launch for `s 1` finds this same folder
    // already in place.
    ASSERT_TRUE(prepare_session_folder(fake.project(), "s_1", false, record ? &*record : nullptr));
    const auto left = fake.project() / ".orvik/browser/s_1/profile/Default/Cache/entry";
    std::filesystem::create_directories(left.parent_path());
    std::ofstream(left) << "x";
    // Declared outside the block because it is needed after the session has been destroyed.
    pid_t pid = 0;
    {
        auto session = fake.launch({{"no_sandbox", true}}, {std::chrono::seconds(60)});
        ASSERT_TRUE(session) << session.error().display();
        EXPECT_EQ(session->cdp.page_target(), "T");
        // The whole Cache folder must be gone, not just the entry in it.
        EXPECT_FALSE(std::filesystem::exists(left.parent_path()));
        // The script answers a method it does not know with an empty result, so a made-up name is
        // enough to show that calls go to the page session.
        ASSERT_TRUE(cdp_call(session->cdp, "A.b", json::object()));
        pid = fake.pid();
        // The first six commands go to the browser itself. Attaching returns the session id `S`,
        // and from then on each command carries it, the test's own `A.b` included.
        EXPECT_EQ(fake.requests(),
                  "Browser.getVersion\nTarget.setDiscoverTargets\nTarget.setAutoAttach\nBrowser.setDownloadBehavior\n"
                  "Target.createTarget\nTarget.attachToTarget\nPage.enable @S\nRuntime.enable @S\nDOM.enable @S\n"
                  "Emulation.setDeviceMetricsOverride @S\nPage.addScriptToEvaluateOnNewDocument @S\nA.b @S\n");
    }
    EXPECT_TRUE(process_gone(pid));
}

// A height of 239 is one below the minimum, and the second row passes a string where an array
// belongs. Both must be refused while the arguments are being read, ahead of any work on disk.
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
    // The link stands in the middle of the path, above the session's own folder, so checking the
    // last component alone would not find it.
    std::filesystem::create_directory_symlink(elsewhere.path(), fake.project() / ".orvik/browser");
    auto session = fake.launch();
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().display().starts_with("tool `Browser` failed: refusing to use ")) << session.error().display();
    // Shows that the refusal came before any folder was created through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_FALSE(std::filesystem::exists(fake.project() / "pid"));
}

// The override is not checked during the search, so the missing file first shows when the process
// is started, and the system's reason ends up in the message.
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

// Both candidates exist and are executable; they differ in exit status alone. `chromium` returns 1
// and is passed over, `chromium-browser` returns 0 and is chosen.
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
        EXPECT_EQ(find_browser_executable(context).value(), (bin.path() / "chromium-browser").native())
            << "a failing --version is skipped";
    }
    test::TempDir empty;
    // With no candidate on PATH, the search has to end in a configuration error that tells the
    // user what to set.
    test::EnvGuard path("PATH", empty.path().string());
    auto none = find_browser_executable(context);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(),
              "configuration error: no Chromium-compatible browser found; install Chromium/Chrome/Edge or set "
              "ORVIK_CHROME_PATH. In WSL, set ORVIK_CHROME_PATH to msedge.exe or the Windows Edge msedge.exe path.");
    // Nothing needs to exist at this path, and its space must come back unchanged, without being
    // split or quoted.
    context.env["ORVIK_CHROME_PATH"] = "/opt/my chrome";
    EXPECT_EQ(find_browser_executable(context).value(), "/opt/my chrome") << "an override is taken unchecked";
}

}  // namespace
}  // namespace orvik::browser
