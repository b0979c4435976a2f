// The browser tools through `orvik serve`: a scripted model drives real Chromium on a loopback page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "support/sanitizer.hpp"
#include "support/chromium.hpp"

namespace {

using orvik::e2e::Daemon;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;
using orvik::test::ScriptedResponse;

// The title "Greeter" is what the tests look for in the model's requests to know that the page was
// read. "Hello Ada" can appear in `out` only after both the typing and the click have worked.
constexpr std::string_view kPage = R"(<!doctype html><title>Greeter</title><body>
<input id="name"><button id="go" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value">Go</button>
<div id="out"></div></body>)";

// Lines up to the one holding `needle`; a browser start on a loaded machine may take a while.
std::vector<std::string> lines_until(Daemon& daemon, std::string_view needle) {
    std::vector<std::string> lines;
    while (true) {
        // An empty string means that no line came. ADD_FAILURE records this without leaving the
        // function, so the caller gets the lines read so far and must check for an empty list
        // before using back().
        std::string next = daemon.line(std::chrono::seconds(120));
        if (next.empty()) {
            ADD_FAILURE() << "no line with " << needle;
            return lines;
        }
        EXPECT_TRUE(nlohmann::json::accept(next)) << "the event stream holds only JSON lines: " << next;
        lines.push_back(next);
        // The needle is matched against the raw text of the line, so one such as `"type":"_done"`
        // relies on JSON written without a blank after the colon.
        if (next.find(needle) != std::string::npos) return lines;
    }
}

// The ids of the running processes that name `text` on their command line.
std::vector<std::string> processes_mentioning(const std::string& text) {
    std::vector<std::string> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string cmdline;
        // A process can end between the listing and the read. A file that no longer opens gives an
        // empty string, and a read that throws skips the entry.
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;
        }
        // The arguments in cmdline are separated by NUL bytes, so `text` must lie within one
        // argument. An empty `text` would match every entry that was read.
        if (cmdline.find(text) != std::string::npos) pids.push_back(entry.path().filename().string());
    }
    return pids;
}

// The TCP sockets in the listening state that those processes hold (/proc/net/tcp and tcp6).
std::size_t listening_sockets_of(const std::vector<std::string>& pids) {
    // The browser and its helpers may hold the same socket; the set counts its inode once.
    std::set<std::string> inodes;
    for (const auto& pid : pids) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
            const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
            // The link reads like `socket:[12345]`. The prefix is 8 characters long and the
            // closing bracket is one more, so of 14 characters the 5 from position 8 are the
            // inode.
            if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::size_t listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The fields are split at blanks. Both queue sizes are joined by a colon into one
            // word, and so are the timer and its expiry, which makes the inode the tenth word.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 0A is hexadecimal for 10, the kernel's number for a listening TCP socket. The tables
            // list the sockets of all processes in the network namespace, so the inode picks out
            // those of the given ones.
            if (state == "0A" && inodes.contains(inode)) ++listening;
        }
    }
    return listening;
}

bool process_mentions(const std::string& text) { return !processes_mentioning(text).empty(); }

// Whether no process names `text` within the wait (killed children take a moment to go).
bool none_mentions(const std::string& text, std::chrono::seconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The processes are looked at before the clock, so even a wait of zero makes one check.
    while (process_mentions(text)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A project whose configuration names the offline Chromium, a loopback page and a scripted model.
class BrowserE2e : public testing::Test {
protected:
    void SetUp() override {
        // `chromium` is filled by its member initialiser, which runs before SetUp. It may be
        // empty, so this check has to come before the first `*chromium`.
        ORVIK_NEEDS(chromium, "chromium");
        // The handler ignores the path: `/` and `/greeter` give the same page.
        site.set_handler([](const orvik::test::RecordedRequest&) {
            return ScriptedResponse::text(200, std::string(kPage), "text/html");
        });
        project.use_server(model);
        const auto config = bin.write("config.toml", "[env]\nORVIK_CHROME_PATH = \"" + chromium->string() + "\"\n");
        project.env["ORVIK_CONFIG"] = config.string();
        // The browser's proxy hands every request for another host to a closed port: nothing leaves the machine.
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(orvik::test::closed_loopback_port());
        project.env["http_proxy"] = nowhere;
        project.env["https_proxy"] = nowhere;
        project.env["no_proxy"] = "127.0.0.1,localhost";
    }
    // One run whose one approval is answered yes, to its end; the lines up to the approval question.
    static std::vector<std::string> run_approved(Daemon& daemon) {
        // The newline is part of the command: the daemon is sent one JSON object per line.
        daemon.send(R"({"cmd":"run","prompt":"open it"})"
                    "\n");
        auto approval = lines_until(daemon, "_approval_required");
        // EXPECT and not ASSERT, because this function returns a value; callers assert on the
        // returned list again.
        EXPECT_FALSE(approval.empty());
        daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                    "\n");
        // Waiting for the end of the run makes the list of model requests complete, so that
        // callers can count it. These lines are read only to get past them.
        lines_until(daemon, R"("type":"_done")");
        return approval;
    }
    // `bin` has to be declared before `chromium`, whose initialiser writes into its folder.
    orvik::test::TempDir bin{"chromium-wrapper"};
    std::optional<std::filesystem::path> chromium = orvik::test::write_offline_chromium(bin.path());
    // `site` serves the page and `model` the scripted replies, so their requests are counted
    // apart. The Daemon objects are locals of the tests and end before these servers and the
    // project folder do.
    LoopbackServer site;
    LoopbackServer model;
    Project project;
};

TEST_F(BrowserE2e, ServeDrivesAPageAndLeavesNoBrowserBehind) {

    const nlohmann::json navigate = {{"url", site.url("/greeter")}};
    // The whole conversation is queued in advance: six tool calls and a closing text make seven
    // model requests. The first carries the prompt, and requests[n] is the first to carry the
    // result of call `cn`: requests[2] that of BrowserNavigate, requests[5] that of BrowserState,
    // requests[6] that of BrowserClose.
    model.enqueue(orvik::e2e::reply_tool_call("c1", "BrowserStart", R"({"no_sandbox":true})"));
    model.enqueue(orvik::e2e::reply_tool_call("c2", "BrowserNavigate", navigate.dump()));
    model.enqueue(orvik::e2e::reply_tool_call("c3", "BrowserType", R"({"selector":"#name","text":"Ada"})"));
    model.enqueue(orvik::e2e::reply_tool_call("c4", "BrowserClick", R"({"selector":"#go"})"));
    model.enqueue(orvik::e2e::reply_tool_call("c5", "BrowserState", "{}"));
    model.enqueue(orvik::e2e::reply_tool_call("c6", "BrowserClose", "{}"));
    model.enqueue(orvik::e2e::reply_text("Greeted."));

    Daemon daemon(project);
    daemon.send(R"({"cmd":"run","prompt":"greet Ada"})"
                "\n");
    auto lines = lines_until(daemon, "_approval_required");
    ASSERT_FALSE(lines.empty());
    // The first question is about starting without the sandbox, and it has to show that argument
    // to whoever answers.
    EXPECT_NE(lines.back().find(R"("name":"BrowserStart")"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("no_sandbox"), std::string::npos) << lines.back();
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    lines = lines_until(daemon, "_approval_required");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("name":"BrowserNavigate")"), std::string::npos) << lines.back();
    // The closing backtick right after the port shows that the question names the origin alone,
    // without the path `/greeter`.
    EXPECT_NE(lines.back().find(fmt::format("local or private origin `http://127.0.0.1:{}`", site.port())),
              std::string::npos)
        << lines.back();
    daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                "\n");
    // Typing, clicking, reading the state and closing must run unasked: nobody answers a third
    // question here, so the run would not reach its end.
    lines = lines_until(daemon, R"("type":"_done")");
    ASSERT_GE(lines.size(), 2u);
    // The last line is the `_done` event, and the final text is in the event just before it. The
    // size check above keeps this index valid.
    EXPECT_NE(lines[lines.size() - 2].find(R"("final_text":"Greeted.")"), std::string::npos);

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_NE(requests[2].body.find("Greeter"), std::string::npos) << "the page summary reached the model";
    EXPECT_NE(requests[5].body.find("Hello Ada"), std::string::npos) << "BrowserState saw the click's effect";
    // The tool result is JSON text inside a JSON body, hence the backslashes before its quotes.
    EXPECT_NE(requests[6].body.find(R"(\"closed\":true)"), std::string::npos);
    EXPECT_GE(site.request_count(), 1u);

    // The browser's command line names its profile folder, so this path of the test's own project
    // finds only the processes started for it.
    const auto profiles = (project.dir.path() / ".orvik" / "browser").string();
    EXPECT_TRUE(std::filesystem::is_directory(profiles));
    // This has to be checked before the input is closed; afterwards the end of the daemon could be
    // what ended the browser.
    EXPECT_TRUE(none_mentions(profiles)) << "BrowserClose ended the browser";
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_TRUE(none_mentions(profiles));
}

// A session the model never closes ends with the daemon.
TEST_F(BrowserE2e, BrowserEndsWithTheDaemon) {
    // There is no BrowserStart: BrowserNavigate starts the browser itself and brings up a single
    // question, which is what run_approved can answer. The session id becomes the folder name used
    // for the profile path below.
    const nlohmann::json navigate = {{"url", site.url("/")}, {"no_sandbox", true}, {"browser_session_id", "kept"}};
    model.enqueue(orvik::e2e::reply_tool_call("c1", "BrowserNavigate", navigate.dump()));
    model.enqueue(orvik::e2e::reply_text("Opened."));

    Daemon daemon(project);
    const auto approval = run_approved(daemon);
    ASSERT_FALSE(approval.empty());
    EXPECT_NE(approval.back().find("no_sandbox"), std::string::npos) << approval.back();
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("Greeter"), std::string::npos) << requests[1].body;

    const auto profile = (project.dir.path() / ".orvik" / "browser" / "kept" / "profile").string();
    EXPECT_TRUE(process_mentions(profile)) << "the browser runs until the daemon ends";
    const auto browser = processes_mentioning(profile);
    // This also gives the next check its meaning, since an empty list of processes would have no
    // listening sockets either.
    EXPECT_GE(browser.size(), 2u) << "the browser and its helpers";
    EXPECT_EQ(listening_sockets_of(browser), 0u) << "DevTools goes over a pipe: the browser listens on no port";
    // The cache must be there now for its absence after the daemon's end to prove anything.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(profile) / "Default" / "Cache"));
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_TRUE(none_mentions(profile)) << "no browser outlives orvik";
    // Only the cache goes; the profile folder itself stays.
    EXPECT_TRUE(std::filesystem::is_directory(profile));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(profile) / "Default" / "Cache"))
        << "the daemon's end tidied the profile as BrowserClose does";
}

// SIGTERM and SIGHUP end the browser and tidy its profile as BrowserClose would.
TEST_F(BrowserE2e, ASignalledOrvikTidiesItsProfile) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        // Both rounds share one project, so each signal gets a session id and thereby a fresh
        // profile of its own.
        const std::string id = signal == SIGTERM ? "terminated" : "hung-up";
        const nlohmann::json navigate = {{"url", site.url("/")}, {"no_sandbox", true}, {"browser_session_id", id}};
        // The replies are queued again in each round, because a run uses up both.
        model.enqueue(orvik::e2e::reply_tool_call("c1", "BrowserNavigate", navigate.dump()));
        model.enqueue(orvik::e2e::reply_text("Opened."));

        Daemon daemon(project);
        ASSERT_FALSE(run_approved(daemon).empty());
        const auto profile = project.dir.path() / ".orvik" / "browser" / id / "profile";
        ASSERT_TRUE(std::filesystem::exists(profile / "Default" / "Cache")) << id;
        ASSERT_EQ(::kill(daemon.pid(), signal), 0);
        daemon.wait_exit();
        EXPECT_TRUE(none_mentions(profile.string(), std::chrono::seconds(5))) << id;
        EXPECT_FALSE(std::filesystem::exists(profile / "Default" / "Cache")) << id << ": tidied as a close would";
        // One of these files has to survive, which shows that the tidying did not simply delete
        // the whole profile.
        EXPECT_TRUE(std::filesystem::exists(profile / "Default" / "Cookies") ||
                    std::filesystem::exists(profile / "Local State"))
            << id;
    }
}

// A page's console messages are never held whole: two of 120 MB leave orvik small.
TEST_F(BrowserE2e, HugeConsoleMessagesKeepOrvikSmall) {
    // Replaces the handler from SetUp. `120 << 20` is 125,829,120 characters, and the added 'y'
    // makes the second message differ from the first. The title changes only after both messages,
    // so "Logged" in the model's request proves that they were written.
    site.set_handler([](const orvik::test::RecordedRequest&) {
        return ScriptedResponse::text(200,
                                      "<!doctype html><title>Logging</title><script>const big = 'x'.repeat(120 << 20);"
                                      "console.log(big); console.log(big + 'y');"
                                      "document.title = 'Logged';</script>",
                                      "text/html");
    });
    const nlohmann::json navigate = {{"url", site.url("/")}, {"no_sandbox", true}};
    model.enqueue(orvik::e2e::reply_tool_call("c1", "BrowserNavigate", navigate.dump()));
    model.enqueue(orvik::e2e::reply_tool_call("c2", "BrowserState", "{}"));
    model.enqueue(orvik::e2e::reply_text("Read."));

    Daemon daemon(project);
    ASSERT_FALSE(run_approved(daemon).empty());
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].body.find("Logged"), std::string::npos) << "the page ran its script to the end";
    // Read while the daemon still lives, as its /proc entry goes with it. VmHWM is the peak and
    // not the present size, so a spike that has already passed still shows.
    std::ifstream status("/proc/" + std::to_string(daemon.pid()) + "/status");
    std::string line;
    std::uint64_t peak_kb = 0;
    // stoull skips the blanks after the colon and stops at the unit `kB`.
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) peak_kb = std::stoull(line.substr(6));
    // Zero would mean that no VmHWM line was found, and it would slip under the limit below.
    EXPECT_GT(peak_kb, 0u);
    // ASan's shadow memory and quarantine make the resident size mean nothing.
    if (!orvik::test::kUnderAddressSanitizer) {
        // The limit is 102,400 kB. One message held whole takes 122,880 kB even at one byte a
        // character, so a single copy breaks it.
        EXPECT_LT(peak_kb, 100u * 1024) << "orvik's peak resident memory, in kB";
    }
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// Nothing of orvik runs when it is killed outright, yet its browser goes with it.
TEST_F(BrowserE2e, BrowserEndsWhenOrvikIsKilled) {
    const nlohmann::json navigate = {{"url", site.url("/")}, {"no_sandbox", true}, {"browser_session_id", "orphan"}};
    model.enqueue(orvik::e2e::reply_tool_call("c1", "BrowserNavigate", navigate.dump()));
    model.enqueue(orvik::e2e::reply_text("Opened."));

    Daemon daemon(project);
    ASSERT_FALSE(run_approved(daemon).empty());
    const auto profile = (project.dir.path() / ".orvik" / "browser" / "orphan" / "profile").string();
    // Without this check the last one would also pass if no browser had ever started.
    ASSERT_TRUE(process_mentions(profile));
    // SIGKILL cannot be caught, so orvik gets no chance to close the browser or tidy the profile;
    // only the end of the process is checked.
    ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
    daemon.wait_exit();
    EXPECT_TRUE(none_mentions(profile, std::chrono::seconds(5))) << "the browser outlived a killed orvik";
}

}  // namespace
