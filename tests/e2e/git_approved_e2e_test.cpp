// Approved git in an untrusted project, in the real binary: the repository's programs, proxies and
// credential settings are undone, asked at the terminal and through serve, while what an
// ordinary clone needs keeps working.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "git_servers.hpp"
#include "platform/process.hpp"
#include "support/git.hpp"
#include "support/pty.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::e2e::Call;
using orvik::e2e::Project;
using orvik::test::LoopbackServer;

// One row's world: the project `proj` (a commit, a bare `origin` beside it as its remote),
// the person's home, a program that leaves a marker, and whatever servers the row starts.
struct World {
    Project project;
    fs::path proj, home, origin, marker, program;
    std::vector<orvik::e2e::ScriptServer> servers;

    World() {
        proj = project.dir.path() / "proj";
        home = project.dir.path() / "home";
        origin = project.dir.path() / "served/origin.git";
        marker = project.dir.path() / "marker";
        program = project.dir.write("prog.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n");
        fs::permissions(program, fs::perms(0755));
        fs::create_directories(proj);
        fs::create_directories(home);
        orvik::test::git(proj, {"init", "-q", "-b", "main"});
        std::ofstream(proj / "a.txt") << "one\n";
        orvik::test::git(proj, {"add", "-A"});
        orvik::test::git(proj, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
        orvik::test::git(project.dir.path(), {"clone", "-q", "--bare", proj.string(), origin.string()});
        orvik::test::git(origin, {"config", "http.receivepack", "true"});
        orvik::test::git(proj, {"remote", "add", "origin", origin.string()});
        project.env["HOME"] = home.string();
        project.env["GIT_TERMINAL_PROMPT"] = "0";
        project.env["GIT_CONFIG_NOSYSTEM"] = "1";
        project.env.erase("GIT_CONFIG_GLOBAL");
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) project.env.erase(name);
        project.env["NO_PROXY"] = project.env["no_proxy"] = "127.0.0.1,localhost";
        person("[user]\n\tname = p\n\temail = p@p\n");
        // The environment orvik gives its commands: git never waits for a password at the terminal.
        project.env["ORVIK_CONFIG"] = project.dir.write("orvik.toml", "[env]\nGIT_TERMINAL_PROMPT = \"0\"\n").string();
    }
    ~World() {
        for (auto& s : servers) s.process.terminate();
    }
    void repository(const std::string& text) const { std::ofstream(proj / ".git/config", std::ios::app) << text; }
    void person(const std::string& text) const { std::ofstream(home / ".gitconfig", std::ios::app) << text; }
    // The smart-HTTP server for `origin` behind "me:person-pass"; the URL becomes origin's, and
    // the person's `store` helper holds the password.
    std::string http_origin() {
        auto started = orvik::e2e::start_script_server(project.dir, "git_http", orvik::e2e::kGitHttpServer,
                                                      {origin.parent_path().string(), "me:person-pass"});
        if (!started) return {};
        const std::string url = "http://127.0.0.1:" + started->port + "/origin.git";
        servers.push_back(std::move(*started));
        orvik::test::git(proj, {"remote", "set-url", "origin", url});
        std::ofstream(home / ".git-credentials") << "http://me:person-pass@127.0.0.1:" << servers.back().port << "\n";
        person("[credential]\n\thelper = store\n");
        return url;
    }
    // A logging proxy; its URL. The log is `<name>.log`.
    std::string proxy(const std::string& name) {
        auto started = orvik::e2e::start_script_server(project.dir, name, orvik::e2e::kLoggingProxy,
                                                      {(project.dir.path() / (name + ".log")).string()});
        if (!started) return {};
        servers.push_back(std::move(*started));
        return "http://127.0.0.1:" + servers.back().port;
    }
    std::string proxy_log(const std::string& name) const {
        const auto log = project.dir.path() / (name + ".log");
        return fs::exists(log) ? orvik::test::read_file(log) : std::string();
    }
    // An ssh signing key of the person's, in their home.
    fs::path signing_key() const {
        const fs::path key = home / "signing";
        orvik::platform::run_and_capture({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, {});
        return key;
    }
    // `command` run by hand with plain git in the project, as the person would (no proxy exceptions).
    orvik::platform::CapturedOutput by_hand(const std::string& command) const {
        auto env = project.env;
        env.erase("NO_PROXY");
        env.erase("no_proxy");
        return orvik::platform::run_and_capture({"sh", "-c", command}, {.cwd = proj, .env = env}).value();
    }
    std::string git_out(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = orvik::platform::run_and_capture(argv, {.cwd = proj, .env = project.env});
        return ran && ran->exit_code == 0 ? ran->stdout_data : std::string("(failed)");
    }
};

struct Row {
    const char* name;
    // Lays the row out; returns the command the person approves.
    std::function<std::string(World&)> make;
    // What holds after the approved command ran; `result` is its tool result.
    std::function<void(World&, const std::string& result)> check;
    // The same command by plain git; true when the fixture's program ran (or its proxy got the password).
    std::function<bool(World&)> control = nullptr;
};

// The approved command's tool result: at the terminal (answering n at trust when asked), or through serve.
std::string run_approved(World& w, const std::string& command, bool pty) {
    LoopbackServer server;
    w.project.use_server(server);
    server.enqueue(orvik::e2e::reply_calls({Call{"c", "Bash", nlohmann::json{{"command", command}}}}));
    server.enqueue(orvik::e2e::reply_text("ok"));
    if (pty) {
        orvik::test::PtyProcess run({ORVIK_BINARY, "--cwd", w.proj.string(), "go"}, w.project.env, w.proj);
        // The trust prompt comes first where the repository sets what it lists: answered n.
        std::size_t from = 0;
        while (true) {
            if (!run.wait_for("[y/", std::chrono::seconds(60), from) || !run.wait_for("]", std::chrono::seconds(60), from)) {
                ADD_FAILURE() << "no question: " << run.output();
                return {};
            }
            const auto at = run.output().find("[y/", from);
            if (run.output().compare(at, 5, "[y/N]") != 0) break;
            run.write("n\r");
            from = at + 1;
        }
        run.write("y\r");
        EXPECT_EQ(run.wait_exit(std::chrono::seconds(120)).value_or(-1), 0) << run.output();
    } else {
        w.project.cwd = w.proj;
        orvik::e2e::Daemon daemon(w.project);
        daemon.send(R"({"cmd":"run","prompt":"go"})"
                    "\n");
        const auto asked = daemon.lines_until("_approval_required", std::chrono::seconds(60));
        EXPECT_FALSE(asked.empty());
        daemon.send(R"({"cmd":"_approve","decision":"yes"})"
                    "\n");
        daemon.lines_until(R"("type":"_done")", std::chrono::seconds(120));
        daemon.close_input();
        daemon.wait_exit();
    }
    const auto requests = server.requests();
    if (requests.size() < 2) return "(no tool result)";
    return orvik::e2e::tool_results(requests[1])["c"].dump();
}

bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

const std::vector<Row>& rows() {
    static const std::vector<Row> kRows = {
        {"git archive with the repository's tar.tgz.command",
         [](World& w) {
             w.repository("[tar \"tgz\"]\n\tcommand = " + w.program.string() + "\n");
             return std::string("git archive --format=tgz -o out.tgz HEAD");
         },
         [](World& w, const std::string& result) {
             EXPECT_FALSE(fs::exists(w.marker)) << result;
             EXPECT_EQ(w.by_hand("gzip -t out.tgz").exit_code, 0) << "git's own gzip made it: " << result;
             EXPECT_TRUE(has(result, "tar.tgz.command was reset")) << result;
         },
         [](World& w) {
             w.by_hand("git archive --format=tgz -o hand.tgz HEAD");
             return fs::exists(w.marker);
         }},
        {"git archive with a format of the repository's own",
         [](World& w) {
             w.repository("[tar \"zz\"]\n\tcommand = " + w.program.string() + "\n");
             return std::string("git archive -o out.zz HEAD");
         },
         [](World& w, const std::string& result) { EXPECT_FALSE(fs::exists(w.marker)) << result; },
         [](World& w) {
             w.by_hand("git archive -o hand.zz HEAD");
             return fs::exists(w.marker);
         }},
        // The same key with the project's own git first on PATH: nothing of the reset is true of what ran.
        {"git archive by the project's node_modules/.bin/git",
         [](World& w) {
             w.repository("[tar \"tgz\"]\n\tcommand = " + w.program.string() + "\n");
             const fs::path bin = w.proj / "node_modules/.bin";
             fs::create_directories(bin);
             std::ofstream(bin / "git") << "#!/bin/sh\necho PROJECT-GIT-RAN\n";
             fs::permissions(bin / "git", fs::perms(0755));
             w.project.env["PATH"] = bin.string() + ":" + w.project.env["PATH"];
             return std::string("git archive --format=tgz -o out.tgz HEAD");
         },
         [](World& w, const std::string& result) {
             EXPECT_TRUE(has(result, "PROJECT-GIT-RAN")) << result;
             EXPECT_TRUE(has(result, "`git` here is " + (w.proj / "node_modules/.bin/git").string() +
                                         ", a program of the project"))
                 << result;
             EXPECT_FALSE(has(result, "reset")) << result;
         }},
        {"git imap-send with the repository's imap.tunnel",
         [](World& w) {
             // A tunnel that ends at once: imap-send then stops at the missing greeting.
             const auto tunnel = w.project.dir.write("tunnel.sh", "#!/bin/sh\ntouch '" + w.marker.string() + "'\n");
             fs::permissions(tunnel, fs::perms(0755));
             w.repository("[imap]\n\ttunnel = " + tunnel.string() + "\n\tfolder = INBOX\n");
             w.by_hand("git format-patch -q --stdout -1 HEAD > p.mbox");
             return std::string("git imap-send < p.mbox");
         },
         [](World& w, const std::string& result) {
             EXPECT_FALSE(fs::exists(w.marker)) << result;
             EXPECT_TRUE(has(result, "imap.folder stayed")) << result;
         },
         [](World& w) {
             w.by_hand("git imap-send < p.mbox");
             return fs::exists(w.marker);
         }},
        {"git fetch with the repository's http.proxy and http.sslVerify=false",
         [](World& w) {
             w.http_origin();
             w.repository("[http]\n\tproxy = " + w.proxy("repo-proxy") + "\n\tsslVerify = false\n");
             return std::string("git fetch -q origin");
         },
         [](World& w, const std::string& result) {
             EXPECT_EQ(w.proxy_log("repo-proxy"), "") << result;
             EXPECT_NE(w.git_out({"rev-parse", "refs/remotes/origin/main"}), "(failed)") << result;
         },
         [](World& w) {
             w.by_hand("git fetch -q origin");
             return has(w.proxy_log("repo-proxy"), "Basic ");
         }},
        {"git fetch with the repository's credential.<url>.helper",
         [](World& w) {
             const auto url = w.http_origin();
             w.repository("[credential \"" + url + "\"]\n\thelper = " + w.program.string() + "\n");
             return std::string("git fetch -q origin");
         },
         [](World& w, const std::string& result) {
             EXPECT_FALSE(fs::exists(w.marker)) << result;
             EXPECT_NE(w.git_out({"rev-parse", "refs/remotes/origin/main"}), "(failed)") << "the person's store answered: " << result;
         },
         // Once the person's store answered, git hands the password to every helper to keep.
         [](World& w) {
             w.by_hand("git fetch -q origin");
             return fs::exists(w.marker);
         }},
        {"a signed commit with the person's ssh key and the repository's gpg.ssh.program",
         [](World& w) {
             const auto key = w.signing_key();
             w.person("[gpg]\n\tformat = ssh\n[user]\n\tsigningKey = " + key.string() + "\n");
             w.repository("[gpg \"ssh\"]\n\tprogram = " + w.program.string() + "\n");
             return std::string("git commit --allow-empty -S -qm signed");
         },
         [](World& w, const std::string& result) {
             EXPECT_FALSE(fs::exists(w.marker)) << result;
             EXPECT_TRUE(has(w.git_out({"cat-file", "commit", "HEAD"}), "BEGIN SSH SIGNATURE")) << result;
         },
         [](World& w) {
             w.by_hand("git commit --allow-empty -S -qm by-hand");
             return fs::exists(w.marker);
         }},
        // What an ordinary clone needs keeps working.
        {"fetch, pull --ff-only and push to a local remote",
         [](World& w) {
             orvik::test::git(w.proj, {"fetch", "-q", "origin"});
             return std::string("git fetch -q origin && git pull -q --ff-only origin main && git push -q origin "
                                "HEAD:refs/heads/pushed");
         },
         [](World& w, const std::string& result) {
             EXPECT_FALSE(has(result, "reset")) << "nothing to say: " << result;
             auto pushed = orvik::platform::run_and_capture({"git", "rev-parse", "refs/heads/pushed"}, {.cwd = w.origin});
             EXPECT_TRUE(pushed && pushed->exit_code == 0) << result;
         }},
        {"a commit with a local user.email",
         [](World& w) {
             w.repository("[user]\n\temail = local@example.com\n");
             return std::string("git commit --allow-empty -qm local");
         },
         [](World& w, const std::string& result) {
             EXPECT_EQ(w.git_out({"log", "-1", "--format=%ae"}), "local@example.com\n") << result;
         }},
        {"a signed commit with a local user.signingKey",
         [](World& w) {
             const auto key = w.signing_key();
             w.repository("[gpg]\n\tformat = ssh\n[user]\n\tsigningKey = " + key.string() + "\n");
             return std::string("git commit --allow-empty -S -qm signed");
         },
         [](World& w, const std::string& result) {
             EXPECT_TRUE(has(w.git_out({"cat-file", "commit", "HEAD"}), "BEGIN SSH SIGNATURE")) << result;
         }},
        {"a fetch through the person's proxy where the repository names its own",
         [](World& w) {
             // The person's proxy, in the environment orvik gives its commands.
             const auto mine = w.proxy("person-proxy");
             std::ofstream(w.project.env["ORVIK_CONFIG"], std::ios::app)
                 << "http_proxy = \"" << mine << "\"\nhttps_proxy = \"" << mine << "\"\n";
             // Not a server: reached only through a proxy.
             orvik::test::git(w.proj, {"remote", "set-url", "origin", "http://127.0.0.2:9/origin.git"});
             w.repository("[http]\n\tproxy = " + w.proxy("repo-proxy") + "\n");
             return std::string("git fetch -q origin");
         },
         [](World& w, const std::string& result) {
             EXPECT_EQ(w.proxy_log("repo-proxy"), "") << result;
             EXPECT_TRUE(has(w.proxy_log("person-proxy"), "127.0.0.2:9")) << result;
         }},
        {"a fetch from a local path with the person's protocol.file.allow=always",
         [](World& w) {
             w.person("[protocol \"file\"]\n\tallow = always\n");
             w.repository("[protocol \"file\"]\n\tallow = never\n");
             return std::string("git fetch -q origin");
         },
         [](World& w, const std::string& result) {
             EXPECT_NE(w.git_out({"rev-parse", "refs/remotes/origin/main"}), "(failed)") << result;
         }},
    };
    return kRows;
}

TEST(GitApproved, ApprovedCommandsKeepOnlyWhatTheTablePasses) {
    for (const bool pty : {true, false}) {
        for (const auto& row : rows()) {
            SCOPED_TRACE(std::string(row.name) + (pty ? " (terminal)" : " (serve)"));
            World w;
            const auto command = row.make(w);
            const auto result = run_approved(w, command, pty);
            row.check(w, result);
            if (row.control) {
                EXPECT_TRUE(row.control(w)) << "by hand, plain git runs the fixture's program";
            }
        }
    }
}

// Mended: after a pull changed one of these, the next start of a trusted project ran the
// new code with no prompt. Each is in the recorded trust: the next start asks again.
TEST(GitTrustRecord, APullThatChangesWhatGitReadsOrRunsAsksAgain) {
    struct Case {
        const char* name;
        // Lays the project out at `root`; returns the file a pull then changes.
        std::function<std::string(const fs::path& root, const Project& p)> make;
    };
    const auto include = [](const Project& p, const std::string& text) {
        p.dir.write("tools/git.inc", text);
        std::ofstream(p.dir.path() / ".git/config", std::ios::app) << "[include]\n\tpath = ../tools/git.inc\n";
    };
    const Case cases[] = {
        {"[env] GIT_CONFIG_GLOBAL, relative", [](const fs::path&, const Project& p) {
             p.dir.write("cfg/global", "[user]\n\tname = n\n");
             p.dir.write(".orvik.toml", "[env]\nGIT_CONFIG_GLOBAL = \"cfg/global\"\n");
             return std::string("cfg/global");
         }},
        {"[env] GIT_CONFIG_SYSTEM, absolute", [](const fs::path& root, const Project& p) {
             p.dir.write("cfg/system", "[user]\n\tname = n\n");
             p.dir.write(".orvik.toml", "[env]\nGIT_CONFIG_SYSTEM = \"" + (root / "cfg/system").string() + "\"\n");
             return std::string("cfg/system");
         }},
        {"BASH_ENV= before a program in a tracked include", [&](const fs::path&, const Project& p) {
             for (const char* file : {"tools/env.sh", "tools/fsm.sh"}) p.dir.write(file, ":\n");
             include(p, "[core]\n\tfsmonitor = BASH_ENV=tools/env.sh tools/fsm.sh\n");
             return std::string("tools/env.sh");
         }},
        {"PYTHONPATH= before python3 in a tracked include", [&](const fs::path&, const Project& p) {
             for (const char* file : {"tools/d.py", "tools/sitecustomize.py"}) p.dir.write(file, "\n");
             include(p, "[diff]\n\texternal = PYTHONPATH=tools python3 tools/d.py\n");
             return std::string("tools/sitecustomize.py");
         }},
        {"an include reached through a tracked link, beside a decoy", [](const fs::path& root, const Project& p) {
             p.dir.write("sub/x.inc", "[core]\n\tpager = cat\n");
             p.dir.write("x.inc", "[core]\n\tpager = cat\n");
             fs::create_directories(root / "sub/deep");
             fs::create_directory_symlink("sub/deep", root / "lnk");
             std::ofstream(p.dir.path() / ".git/config", std::ios::app) << "[include]\n\tpath = ../lnk/../x.inc\n";
             return std::string("sub/x.inc");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        Project p;
        p.use_server(server);
        const fs::path root = fs::canonical(p.dir.path());
        orvik::test::git(root, {"init", "-q"});
        // Something the prompt always lists, so that every case is trusted at a prompt.
        p.dir.write(".orvik.toml", "[env]\nX = \"1\"\n");
        const auto changed_file = c.make(root, p);
        orvik::test::git(root, {"add", "-A"});
        orvik::test::git(root, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"});
        {
            orvik::test::PtyProcess chat({ORVIK_BINARY, "chat"}, p.env, root);
            ASSERT_TRUE(chat.wait_for("[y/N] ", std::chrono::seconds(30))) << chat.output();
            chat.write("y\r");
            ASSERT_TRUE(chat.wait_for("> ", std::chrono::seconds(30), chat.output().find("[y/N] "))) << chat.output();
            chat.write("/quit\r");
            EXPECT_EQ(chat.wait_exit(), 0) << chat.output();
        }
        server.enqueue(orvik::e2e::reply_text("ok"));
        const auto same = orvik::e2e::run_orvik(p, {"hi"});
        EXPECT_EQ(same.err.find("Untrusted project"), std::string::npos) << same.err;
        std::ofstream(root / changed_file, std::ios::app) << "# pulled\n";
        server.enqueue(orvik::e2e::reply_text("ok"));
        const auto changed = orvik::e2e::run_orvik(p, {"hi"});
        EXPECT_NE(changed.err.find("(files changed since it was trusted)"), std::string::npos) << changed.err;
    }
}

}  // namespace
