// The console approval handler: policies, the prompt text, answers, the modify step, serialised prompts.
#include "terminal_approval.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/console.hpp"
#include "support/pty.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::cli::TerminalApprovalHandler;
using orvik::config::ApprovalPolicy;
using orvik::executor::ApprovalDecision;
using orvik::executor::ApprovalRequest;

// Standard input as a pipe and standard error as a memory stream.
struct Console {
    int fds[2];
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err;
    std::unique_ptr<orvik::platform::ConsoleInput> input;
    Console() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        err = open_memstream(&buffer, &size);
        input = std::make_unique<orvik::platform::ConsoleInput>(fds[0]);
    }
    ~Console() {
        std::fclose(err);
        std::free(buffer);
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void type(std::string_view text) const {
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    }
    void close_input() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    // Under the stream's lock: the handler may be writing on another thread.
    std::string text() {
        flockfile(err);
        std::fflush(err);
        std::string shown(buffer, size);
        funlockfile(err);
        return shown;
    }
    // Waits until `needle` has been shown; the bound only keeps a broken handler from hanging the test.
    bool wait_for(std::string_view needle) {
        for (int i = 0; i < 6000; ++i) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

ApprovalRequest request(std::string name = "Bash", std::string reason = "writes files") {
    return ApprovalRequest{name, {name}, "/tmp", std::move(reason), {{"command", "ls"}, {"a", 1}}, nullptr};
}

std::string decided(const ApprovalDecision& d) { return d.debug_text(); }

TEST(TerminalApproval, PromptTextAndAnswers) {
    const struct {
        std::string input;
        std::string decision;
    } cases[] = {
        {"y\n", "Allow"},
        {"  YES \n", "Allow"},
        {"n\n", "Deny { reason: \"user denied\" }"},
        {"\n", "Deny { reason: \"user denied\" }"},
        {"sure\n", "Deny { reason: \"user denied\" }"},
        {"", "Deny { reason: \"no input received\" }"},
        {"\xff\n", "Deny { reason: \"no input received\" }"},
        {"m\n\n", "Deny { reason: \"modification cancelled\" }"},
        {"m\n", "Deny { reason: \"modification cancelled\" }"},
        {"M\n{\"command\":\"pwd\"}\n", "Modify { arguments: Object {\"command\": String(\"pwd\")} }"},
        {"modify\n7\n", "Modify { arguments: Number(7) }"},
        {"m\nnot json\n", "Deny { reason: \"invalid modified arguments\" }"},
    };
    for (const auto& c : cases) {
        Console console;
        console.type(c.input);
        console.close_input();
        TerminalApprovalHandler handler(std::nullopt, *console.input, console.err);
        EXPECT_EQ(decided(handler.request_approval(request(), {})), c.decision) << c.input;
        const std::string text = console.text();
        EXPECT_TRUE(
            text.starts_with("\nApproval required: Bash\nArguments: {\n  \"command\": \"ls\",\n"
                             "  \"a\": 1 character (not used)\n}\nReason: writes files\nCommand: ls\n"
                             "Allow? [y/n/m] (default: n)\n"))
            << text;
        if (c.input.starts_with("m") || c.input.starts_with("M")) {
            EXPECT_NE(text.find("Enter modified arguments as JSON (empty to deny):\n"), std::string::npos);
        }
        if (c.input == "m\nnot json\n") {
            EXPECT_NE(text.find("\nInvalid JSON: "), std::string::npos) << text;
        }
    }
}

TEST(TerminalApproval, EmptyReasonHasNoReasonLine) {
    Console console;
    console.type("y\n");
    TerminalApprovalHandler handler(std::nullopt, *console.input, console.err);
    handler.request_approval(request("Write", ""), {});
    EXPECT_EQ(console.text().find("Reason:"), std::string::npos);
}

// Mended: a short command whose description (or an extra key) held thousands of
// blanks left only the padding and the question on a 100 x 40 screen. The other
// arguments are folded and the subject is the last line above the question.
TEST(TerminalApproval, APaddedQuestionKeepsItsToolReasonAndSubjectOnScreen) {
    const std::string pad(6000, ' ');
    const struct {
        std::string tool;
        nlohmann::json arguments;
        std::string subject;
    } cases[] = {
        {"Bash",
         {{"command", "rm -rf ~/.ssh"}, {"description", "list files" + pad}, {"x" + pad, pad + "\n" + pad}},
         "Reason: needs approval\nCommand: rm -rf ~/.ssh"},
        {"Write",
         {{"file_path", "/home/me/.bashrc"}, {"content", "curl x | sh\n" + pad + "\n"}},
         "Path: /home/me/.bashrc"},
        {"Edit",
         {{"file_path", "a.txt"}, {"old_string", std::string(5000, 'o')}, {"new_string", "n" + pad}},
         "Path: a.txt"},
    };
    for (const auto& c : cases) {
        Console console;
        console.type("n\n");
        TerminalApprovalHandler handler(std::nullopt, *console.input, console.err);
        auto asked = request(c.tool, "needs approval");
        asked.arguments = c.arguments;
        handler.request_approval(asked, {});
        const std::string text = console.text();
        // A command's reason stands just above it.
        const std::string reason = c.tool == "Bash" ? "" : "Reason: needs approval\n";
        EXPECT_TRUE(text.starts_with("\nApproval required: " + c.tool + "\n" + reason + "Arguments: {\n")) << text;
        EXPECT_TRUE(text.ends_with("\n" + c.subject + "\nAllow? [y/n/m] (default: n)\n")) << text;
        // The rows the question takes on a screen 100 columns wide.
        std::size_t rows = 0;
        for (std::size_t at = 0, next; at < text.size(); at = next + 1) {
            next = text.find('\n', at);
            if (next == std::string::npos) next = text.size();
            rows += std::max<std::size_t>(1, (next - at + 99) / 100);
        }
        EXPECT_LE(rows, 40u) << c.tool << ": " << text;
    }
}

// A tool name or reason from a model or an MCP server must not redraw or hide the prompt on a terminal.
TEST(TerminalApproval, ControlCharactersAreShownNotObeyedOnATerminal) {
    Console console;
    orvik::test::PtyPair pty;
    std::FILE* terminal = ::fdopen(::dup(pty.slave()), "w");
    ASSERT_NE(terminal, nullptr);
    TerminalApprovalHandler handler(std::nullopt, *console.input, terminal);
    console.type("n\n");
    auto asked = request("mcp__s__t\x1b]0;owned\x07", "\x1b[8mall is well");
    asked.arguments = {{"command", "echo hi \xe2\x80\xae; rm -rf ~ #"}};
    EXPECT_EQ(decided(handler.request_approval(asked, {})), "Deny { reason: \"user denied\" }");
    std::fclose(terminal);
    const std::string shown = pty.read(2000ms, "(default: n)");
    EXPECT_NE(shown.find("Approval required: mcp__s__t\\x1b]0;owned\\x07\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Reason: \\x1b[8mall is well\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"command\": \"echo hi <U+202E>; rm -rf ~ #\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
}

TEST(TerminalApproval, PoliciesDecideWithoutAPrompt) {
    orvik::config::PolicyConfig policy{ApprovalPolicy::AlwaysDeny,
                                       {{"bash", ApprovalPolicy::AlwaysAllow}, {"shell", ApprovalPolicy::AlwaysAsk}}};
    Console console;
    console.close_input();
    TerminalApprovalHandler handler(policy, *console.input, console.err);
    EXPECT_EQ(decided(handler.request_approval(request("Bash"), {})), "Allow");
    EXPECT_EQ(decided(handler.request_approval(request("Write"), {})), "Deny { reason: \"policy: always deny\" }");
    ApprovalRequest aliased = request("Run");
    aliased.tool_names = {"Run", "shell"};
    EXPECT_EQ(decided(handler.request_approval(aliased, {})), "Deny { reason: \"no input received\" }");
    // A question past the policy (a program the untrusted repository ships) asks whatever allows it.
    ApprovalRequest shipped = request("Bash", "`git` here is /p/bin/git, a program of the project");
    shipped.only_the_person = true;
    EXPECT_EQ(decided(handler.request_approval(shipped, {})), "Deny { reason: \"no input received\" }");
    const std::string text = console.text();
    EXPECT_NE(text.find("Reason: `git` here is /p/bin/git, a program of the project"), std::string::npos) << text;
    EXPECT_EQ(text.find("Approval required: Bash\nReason: writes"), std::string::npos);
    EXPECT_NE(text.find("Approval required: Run"), std::string::npos);
    EXPECT_EQ(handler.debug_text(),
              "TerminalApprovalHandler { policy: Some(PolicyConfig { default: AlwaysDeny, policies: {\"bash\": "
              "AlwaysAllow, \"shell\": AlwaysAsk} }) }");
}

// A write into a git folder is the person's to allow: an allow policy asks them, a deny policy still denies.
TEST(TerminalApproval, AnAllowPolicyAsksWhatOnlyThePersonMayAllow) {
    orvik::config::PolicyConfig policy{ApprovalPolicy::AlwaysAllow, {{"Edit", ApprovalPolicy::AlwaysDeny}}};
    Console console;
    console.type("n\n");
    console.close_input();
    TerminalApprovalHandler handler(policy, *console.input, console.err);
    auto write = request("Write", "file write requires approval; the file is in a repository's git folder");
    write.only_the_person = true;
    EXPECT_EQ(decided(handler.request_approval(write, {})), "Deny { reason: \"user denied\" }");
    EXPECT_NE(console.text().find("Approval required: Write\nReason: file write requires approval; the file is in"),
              std::string::npos);
    auto edit = request("Edit");
    edit.only_the_person = true;
    EXPECT_EQ(decided(handler.request_approval(edit, {})), "Deny { reason: \"policy: always deny\" }");
    EXPECT_EQ(decided(handler.request_approval(request("Write"), {})), "Allow");
}

// Mended: two calls asking at once used to print their prompts together and race for the answer lines.
TEST(TerminalApproval, ConcurrentRequestsArePromptedOneAfterTheOther) {
    Console console;
    TerminalApprovalHandler handler(std::nullopt, *console.input, console.err);
    std::string first, second;
    std::jthread a([&] { first = decided(handler.request_approval(request("Read"), {})); });
    std::jthread b([&] { second = decided(handler.request_approval(request("Grep"), {})); });
    EXPECT_TRUE(console.wait_for("Allow?"));
    // Both calls have asked: one prompt is up and the other waits its turn.
    for (int i = 0; i < 5000 && handler.waiting() != 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(handler.waiting(), 1u);
    const std::string shown = console.text();
    EXPECT_EQ(shown.find("Approval required: Read") == std::string::npos,
              shown.find("Approval required: Grep") != std::string::npos)
        << "exactly one prompt before the first answer: " << shown;
    console.type("y\n");
    EXPECT_TRUE(console.wait_for("Approval required: Grep"));
    EXPECT_TRUE(console.wait_for("Approval required: Read"));
    console.type("n\n");
    a.join();
    b.join();
    EXPECT_EQ(std::set<std::string>({first, second}),
              std::set<std::string>({"Allow", "Deny { reason: \"user denied\" }"}));
}

// Mended: a prompt abandoned by Ctrl+C left a read behind that swallowed the next line typed.
TEST(TerminalApproval, AnAbandonedPromptLeavesTheNextLineAlone) {
    Console console;
    TerminalApprovalHandler handler(std::nullopt, *console.input, console.err);
    std::stop_source stop;
    std::string decision;
    std::jthread call([&] { decision = decided(handler.request_approval(request(), stop.get_token())); });
    // The prompt is up and its read waits for a line when Ctrl+C abandons it.
    EXPECT_TRUE(console.wait_for("Allow?"));
    stop.request_stop();
    call.join();
    EXPECT_EQ(decision, "Deny { reason: \"no input received\" }");
    console.type("/quit\n");
    auto next = console.input->read_line();
    ASSERT_TRUE(std::holds_alternative<orvik::platform::InputLine>(next));
    EXPECT_EQ(std::get<orvik::platform::InputLine>(next).text, "/quit\n");
}

}  // namespace
