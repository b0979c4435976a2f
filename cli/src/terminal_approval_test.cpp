// The console approval handler: policies, the prompt text, answers, the modify step, serialised prompts.
#include "terminal_approval.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
            text.starts_with("\nApproval required: Bash\nReason: writes files\nArguments: {\n  \"a\": 1,\n"
                             "  \"command\": \"ls\"\n}\nAllow? [y/n/m] (default: n)\n"))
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

// A shell command that would push its own end off the screen, or hide text
// behind blanks or a line break, gets one folded line above the question.
TEST(TerminalApproval, LongOrHidingShellCommandsGetAFoldedLine) {
    const std::string padded = "git clean -fdx #" + std::string(6000, ' ') + "--dry-run";
    const std::string long_word(301, 'x');
    const struct {
        std::string command;
        std::optional<std::string> line;
    } cases[] = {
        {"ls -la", std::nullopt},
        {std::string(300, 'a'), std::nullopt},
        {"a" + std::string(19, ' ') + "b", std::nullopt},
        {"a\tb", std::nullopt},
        {padded, "Command: git clean -fdx # ... (command of 6,025 characters)"},
        {long_word, "Command: " + std::string(300, 'x') + "... (command of 301 characters)"},
        {"a" + std::string(20, ' ') + "b", "Command: a b (command of 22 characters)"},
        {"a \t \t" + std::string(16, ' ') + "b", "Command: a b (command of 22 characters)"},
        {"git status\nrm -rf x", "Command: git status\\nrm -rf x (command of 19 characters)"},
        {"ls \r\u2028x", "Command: ls\\r\\u{2028}x (command of 6 characters)"},
        // Characters, not bytes.
        {std::string(100, ' ') + std::string(1000, 'x').replace(0, 2, "\u00e9"),
         "Command:  \u00e9" + std::string(199, 'x') + "... (command of 1,099 characters)"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvik::cli::long_command_line(c.command), c.line) << c.command.substr(0, 40);

    for (const char* tool : {"Bash", "PowerShell", "Write"}) {
        Console console;
        console.type("n\n");
        TerminalApprovalHandler handler(std::nullopt, *console.input, console.err);
        auto asked = request(tool);
        asked.arguments = {{"command", padded}};
        handler.request_approval(asked, {});
        const std::string text = console.text();
        const std::string line = "\nCommand: git clean -fdx # ... (command of 6,025 characters)\nAllow? [y/n/m]";
        EXPECT_EQ(text.find(line) != std::string::npos, std::string_view(tool) != "Write") << tool;
        EXPECT_NE(text.find("Arguments: {\n  \"command\": \"git clean -fdx #  "), std::string::npos) << tool;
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
    EXPECT_NE(shown.find("\"command\": \"echo hi \\u202e; rm -rf ~ #\""), std::string::npos) << shown;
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
    const std::string text = console.text();
    EXPECT_EQ(text.find("Approval required: Bash"), std::string::npos);
    EXPECT_NE(text.find("Approval required: Run"), std::string::npos);
    EXPECT_EQ(handler.debug_text(),
              "TerminalApprovalHandler { policy: Some(PolicyConfig { default: AlwaysDeny, policies: {\"bash\": "
              "AlwaysAllow, \"shell\": AlwaysAsk} }) }");
}

// Mended: two calls asking at once used to print their prompts together and race for the answer lines.
TEST(TerminalApproval, ConcurrentRequestsArePromptedOneAfterTheOther) {
    Console console;
    TerminalApprovalHandler handler(std::nullopt, *console.input, console.err);
    std::string first, second;
    std::jthread a([&] { first = decided(handler.request_approval(request("Read"), {})); });
    std::jthread b([&] { second = decided(handler.request_approval(request("Grep"), {})); });
    EXPECT_TRUE(console.wait_for("Allow?"));
    // Time for a second prompt to show up wrongly; its absence cannot be waited for.
    std::this_thread::sleep_for(100ms);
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
