/*
 * Exercises the lifecycle of a child process against real shells and sleeps: starting, feeding and
 * reading it, waiting, signalling and ending it with everything it started. The tests go through
 * spawn_or_die, except where the failure itself is the subject, and read the child's pipes to
 * learn process ids or outcomes. Scripts print a pid or a ready line first, so that a test acts
 * only after the child has reached the state in question. Process death is judged from /proc, so
 * the tests need Linux.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/syscalls.hpp"
#include "support/prompt_bound.hpp"

namespace orvik::platform {
namespace {

using namespace std::chrono_literals;

// Reads until end of file, which comes once the last copy of the write end is closed; a surviving
// descendant that holds the pipe keeps this blocked. A read error ends the loop as well and
// returns the text so far.
std::string read_all(util::UniqueFd& fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Takes one byte at a time so that nothing after the newline is consumed and a later read still
// finds it. The newline is dropped; end of file before one returns what has arrived, possibly an
// empty string, on which std::stoi in the callers throws.
std::string read_line(util::UniqueFd& fd) {
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Turns a failed start into an exception carrying the error's message, which ends the calling
// test. The child is moved out of the result, so the caller's object alone decides when it is
// dropped.
ChildProcess spawn_or_die(SpawnOptions options) {
    auto child = ChildProcess::try_spawn(options);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

// An unreadable stat file leaves the text empty, which counts as gone. The state letter follows
// the program name in parentheses, as in "123 (sleep) Z", so the search includes the closing
// parenthesis.
bool is_dead_now(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    return text.empty() || text.find(") Z") != std::string::npos;
}

// True once `pid` is gone or a zombie (its reaper may be slow to collect it).
bool is_dead(pid_t pid) {
    // Polls for about 2 s at most (200 rounds of 10 ms), far less than the 30 s the sleeps would
    // last, so a process that ends by itself is not mistaken for one that was killed.
    for (int i = 0; i < 200; ++i) {
        if (is_dead_now(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Death by signal is reported the shell's way, as 128 plus the signal number: SIGTERM is 15 and
// gives 143, SIGKILL is 9 and gives 137.
TEST(ChildProcess, ExitCodesIncludeDeathBySignal) {
    struct Case {
        const char* script;
        int code;
    };
    for (const Case& c :
         {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -TERM $$", 143}, Case{"kill -KILL $$", 137}}) {
        auto child = spawn_or_die({.argv = {"sh", "-c", c.script}});
        auto outcome = child.wait();
        ASSERT_TRUE(std::holds_alternative<ChildExited>(outcome)) << c.script;
        EXPECT_EQ(std::get<ChildExited>(outcome).exit_code, c.code) << c.script;
        // The result stays available after wait has collected it, so asking again gives the same
        // code.
        EXPECT_EQ(child.try_wait(), c.code);
    }
}

// Reads one "Sig...:" mask of the child's /proc status line as a number.
unsigned long long mask_of(const std::string& status, const std::string& key) {
    // The key is followed by a colon and a tab, hence the offset of its size plus 2; the mask is
    // 16 hex digits. Signal n is bit n - 1, so SIGPIPE, 13, is 0x1000.
    const auto at = status.find(key + ":\t");
    if (at == std::string::npos) throw std::runtime_error("no " + key);
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST(ChildProcess, RunsInOwnGroupWithCleanSignalsAndNullStdin) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // Blocked only around the start, so the child is created from a thread whose mask holds
    // SIGUSR1; the old mask returns before any check can leave the test.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto child = spawn_or_die({.argv = {"sh", "-c", "cat /proc/self/status; cat; echo eof"}});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_FALSE(child.stdin_pipe());
    const std::string status = read_all(child.stdout_pipe());
    // The group as the child's own `cat` saw it: by now the child may have ended and been reaped.
    const auto at = status.find("\nNSpgid:\t");
    ASSERT_NE(at, std::string::npos);
    // The searched text, from the newline to the tab, is 9 characters long, so the number starts
    // there. Equality with the pid shows that the child leads its own group.
    EXPECT_EQ(std::stol(status.substr(at + 9)), child.pid());
    // The test process ignores SIGPIPE and here blocks SIGUSR1; the child inherits neither.
    EXPECT_EQ(mask_of(status, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(mask_of(status, "SigBlk") & (1ull << (SIGUSR1 - 1)), 0u);
    EXPECT_TRUE(status.ends_with("\neof\n"));  // cat read end of file from /dev/null at once
}

// Both ends of a pipe show the same link text in /proc, so comparing links finds a leaked copy of
// either. The second child has no pipes of its own to confuse the check, since its output streams
// are Null.
TEST(ChildProcess, ParentPipeEndsDoNotLeakIntoOtherChildren) {
    auto holder = spawn_or_die({.argv = {"sleep", "30"}, .stdin_mode = Stdio::Pipe});
    auto other = spawn_or_die({.argv = {"sleep", "30"}, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    std::set<std::filesystem::path> held;
    for (int fd : {holder.stdin_pipe().get(), holder.stdout_pipe().get(), holder.stderr_pipe().get()})
        held.insert(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)));
    ASSERT_EQ(held.size(), 3u);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(other.pid()) + "/fd")) {
        // A descriptor that vanished meanwhile yields an empty path, which is not in the set,
        // instead of an exception.
        std::error_code ec;  // the loader's own descriptors come and go while we look
        EXPECT_FALSE(held.contains(std::filesystem::read_symlink(entry.path(), ec))) << entry.path();
    }
}

// Extra descriptors arrive as 3, 4, ... in order, and nothing of the reaper's comes with them.
TEST(ChildProcess, ExtraDescriptorsBecomeThreeAndFour) {
    int first[2], second[2];
    // Close-on-exec keeps these descriptors from reaching the child under their own numbers, so
    // whatever it has at 3 and 4 came through extra_fds.
    ASSERT_EQ(util::sys::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(util::sys::pipe2(second, O_CLOEXEC), 0);
    util::UniqueFd first_read(first[0]), first_write(first[1]), second_read(second[0]), second_write(second[1]);
    auto child = spawn_or_die({.argv = {"/bin/sh", "-c",
                                        "echo three >&3; echo four >&4; "
                                        "for fd in 5 6 7; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd >&4; done; "
                                        "exit 0"},
                               .stdout_mode = Stdio::Null,
                               .stderr_mode = Stdio::Null,
                               .extra_fds = {first_write.get(), second_write.get()}});
    // The parent's write ends must go before the reads below, which would otherwise wait for an
    // end of file that never comes.
    first_write.reset();
    second_write.reset();
    EXPECT_EQ(std::get<ChildExited>(child.wait()).exit_code, 0);
    const auto read_all = [](int fd) {
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
        return out;
    };
    EXPECT_EQ(read_all(first_read.get()), "three\n");
    EXPECT_EQ(read_all(second_read.get()), "four\n");
}

// The background sleep inherits the ignored SIGTERM from its shell, so a polite signal ends
// neither of them. The 5 s limit is well under the sleep's 30 s, so a destructor that merely
// waited for the sleep would fail.
TEST(ChildProcess, DestructorKillsTheWholeGroupEvenWhenTermIsIgnored) {
    pid_t grandchild = 0;
    auto start = std::chrono::steady_clock::now();
    {
        auto child = spawn_or_die({.argv = {"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"}});
        grandchild = std::stoi(read_line(child.stdout_pipe()));
        ASSERT_GT(grandchild, 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(is_dead(grandchild));
}

// Processes that leave the child's group (a new session, a double fork) are still its
// tree's, whether the child is still running or has already exited when it is dropped.
TEST(ChildProcess, NothingTheChildStartedOutlivesIt) {
    // In order: a new session under a waiting shell, a double fork into a new session under a
    // sleeping shell, a new session whose shell exits at once, and the same with SIGTERM ignored.
    // Each prints the pid of a process that has to be gone afterwards.
    const char* scripts[] = {
        "setsid sleep 30 & echo $!; wait",
        "(setsid sh -c 'sleep 30 & echo $!; wait' &); sleep 30",
        "setsid sleep 30 </dev/null 2>/dev/null & echo $!",
        "(trap '' TERM HUP; setsid sh -c 'trap \"\" TERM; sleep 30' & echo $!) &",
    };
    for (const char* script : scripts) {
        pid_t left = 0;
        {
            auto child = spawn_or_die({.argv = {"sh", "-c", script}});
            left = std::stoi(read_line(child.stdout_pipe()));
            ASSERT_GT(left, 0) << script;
            std::this_thread::sleep_for(50ms);  // the leader of the last two has exited by now
            // The process must still be alive here, or its death after the block would prove
            // nothing about the drop.
            ASSERT_FALSE(is_dead_now(left)) << script;
        }
        EXPECT_TRUE(is_dead(left)) << script;
    }
}

// The reaper must go on reporting, passing signals and ending the tree after the thread that
// started it is gone.
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
    std::vector<ChildProcess> children;
    for (const char* script :
         {"sleep 0.2; exit 5", "trap 'exit 9' USR1; echo ready; while :; do sleep 0.05; done", "sleep 30"}) {
        // Joined at once, so the starting thread has ended before the child is used and the vector
        // is touched by one thread at a time.
        std::thread([&] { children.push_back(spawn_or_die({.argv = {"sh", "-c", script}})); }).join();
        // Later starts reuse the memory the finished thread held.
        std::thread([] { std::vector<char> scribble(1 << 16, 'x'); }).join();
    }
    auto exited = children[0].wait({}, 20s);
    ASSERT_TRUE(std::holds_alternative<ChildExited>(exited));
    EXPECT_EQ(std::get<ChildExited>(exited).exit_code, 5);
    // The ready line follows the trap, so waiting for it ensures the handler is set; an earlier
    // SIGUSR1 would kill the shell and give 138 (128 + 10) instead of 9.
    ASSERT_EQ(read_line(children[1].stdout_pipe()), "ready");
    EXPECT_TRUE(children[1].signal_group(SIGUSR1));
    exited = children[1].wait({}, 20s);
    ASSERT_TRUE(std::holds_alternative<ChildExited>(exited));
    EXPECT_EQ(std::get<ChildExited>(exited).exit_code, 9);
    const pid_t sleeper = children[2].pid();
    EXPECT_EQ(children[2].terminate(), 128 + SIGTERM);
    EXPECT_TRUE(is_dead(sleeper));
}

// Neither a timeout nor a stop request ends the child: the same object is waited on twice, and
// terminate still finds it running and reports 143.
TEST(ChildProcess, StoppedAndTimedWaitsReturnPromptly) {
    auto child = spawn_or_die({.argv = {"sleep", "30"}});
    EXPECT_TRUE(std::holds_alternative<WaitTimedOut>(child.wait({}, 20ms)));
    std::stop_source stop;
    // Declared after the stop source, so it is joined before the source is destroyed, even when a
    // check leaves early.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<WaitStopped>(child.wait(stop.get_token())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPromptly);
    EXPECT_EQ(child.terminate(), 128 + SIGTERM);
}

// The cause is the bare reason and the message puts the program's name before it. A missing
// working folder is reported under the program's name too.
TEST(ChildProcess, SpawnFailuresAreReported) {
    test::TempDir dir;
    auto missing = ChildProcess::try_spawn({.argv = {"orvik-no-such-program"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, ProcessError::Step::Spawn);
    EXPECT_EQ(missing.error().cause, "No such file or directory");
    EXPECT_EQ(missing.error().message, "spawning orvik-no-such-program: No such file or directory");
    auto bad_cwd = ChildProcess::try_spawn({.argv = {"true"}, .cwd = dir.path() / "absent"});
    ASSERT_FALSE(bad_cwd);
    EXPECT_EQ(bad_cwd.error().message, "spawning true: No such file or directory");
    // Set up last, so the injected pipe error cannot hit the two real starts above.
    util::sys::FailNext fail(util::sys::Call::Pipe, EMFILE);
    auto no_pipe = ChildProcess::try_spawn({.argv = {"true"}});
    ASSERT_FALSE(no_pipe);
    EXPECT_EQ(no_pipe.error().cause, "creating pipe: Too many open files");
    EXPECT_EQ(no_pipe.error().message, "spawning true: creating pipe: Too many open files");
}

// The PATH given to the child holds just the temporary folder, so the program can only be found
// through it. The script prints $0, which shows the full path it was started by.
TEST(ChildProcess, ProgramIsFoundInTheChildsPath) {
    test::TempDir dir;
    auto script = dir.write("bin/kit-hello", "#!/bin/sh\necho hello from $0\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto child = spawn_or_die({.argv = {"kit-hello"}, .env = EnvMap{{"PATH", (dir.path() / "bin").string()}}});
    EXPECT_EQ(read_all(child.stdout_pipe()), "hello from " + script.string() + "\n");
}

TEST(ChildProcess, WaitRetriesInterruptedCalls) {
    auto child = spawn_or_die({.argv = {"sh", "-c", "exit 7"}});
    // Armed after the start, so the three EINTR results fall on the waiting and polling calls; a
    // wait that gave up on the first would not report 7.
    util::sys::FailNext wait_fails(util::sys::Call::Wait, EINTR, 3);
    util::sys::FailNext poll_fails(util::sys::Call::Poll, EINTR, 3);
    auto outcome = child.wait({}, 5s);
    ASSERT_TRUE(std::holds_alternative<ChildExited>(outcome));
    EXPECT_EQ(std::get<ChildExited>(outcome).exit_code, 7);
}

}  // namespace
}  // namespace orvik::platform
