// Provider selection: provider kind, key search order, hidden prompt and model aliases.
#include "frontend/provider_selection.hpp"

#include <gtest/gtest.h>

#include "mock/mock_provider.hpp"
#include "provider/deepseek/client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace orvik::frontend {
namespace {

using provider::ChatRequest;
using provider::ProviderKind;
using test::EnvGuard;

// A scripted prompt that records what it is shown. It is non-interactive by default, so a key
// search that runs out of sources fails instead of picking up the typed answer.
class FakePrompt final : public KeyPrompt {
public:
    bool interactive = false;
    std::expected<std::string, std::string> answer = std::string("typed-key");
    std::string notices;
    // Grows with each read_hidden call, so an empty string afterwards proves that no key was asked
    // for.
    std::string prompts;

    bool is_interactive() const override { return interactive; }
    void notice(std::string_view text) override { notices += text; }
    std::expected<std::string, std::string> read_hidden(std::string_view prompt) override {
        prompts += prompt;
        return answer;
    }
};

// The agent section is present even when both values are nullopt, which exercises a section
// without a provider rather than a missing section.
config::FileConfig with_agent(std::optional<std::string> provider, std::optional<std::string> model = std::nullopt) {
    config::FileConfig config;
    config.agent = config::AgentSection{};
    config.agent->provider = std::move(provider);
    config.agent->model = std::move(model);
    return config;
}

// Returns a borrowed pointer, null for the mock, that is valid only while the client's shared
// owner lives.
const deepseek::DeepSeekClient* deepseek_of(const ResolvedProvider& resolved) {
    const auto* client = std::get_if<std::shared_ptr<deepseek::DeepSeekClient>>(&resolved);
    return client ? client->get() : nullptr;
}

TEST(ProviderSelection, ChoosesTheProviderKind) {
    // The flag beats the configuration in both directions (last two rows). " deepseek" gives the
    // mock because the configured name is not trimmed, and "openai" because it is unknown.
    struct Case {
        std::optional<ProviderKind> flag;
        std::optional<std::string> configured;
        bool deepseek;
    } cases[] = {
        {std::nullopt, std::nullopt, false},     {std::nullopt, "DeepSeek", true},       {std::nullopt, "DEEP", true},
        {std::nullopt, " deepseek", false},      {std::nullopt, "openai", false},        {std::nullopt, "mock", false},
        {ProviderKind::Mock, "deepseek", false}, {ProviderKind::DeepSeek, "mock", true},
    };
    for (const auto& c : cases) {
        FakePrompt prompt;
        ConfigOverrides overrides;
        overrides.provider = c.flag;
        // A key in the overrides ends the search at its first step, so the DeepSeek rows depend on
        // neither the environment nor a prompt.
        overrides.api_key = "k";
        auto resolved = resolve_provider(overrides, with_agent(c.configured), prompt);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(deepseek_of(*resolved) != nullptr, c.deepseek) << c.configured.value_or("<none>");
        EXPECT_TRUE(prompt.prompts.empty());
    }
    // This prompt could supply a key, so its empty notices show that the mock default returns
    // before the key search starts.
    FakePrompt prompt;
    prompt.interactive = true;
    auto mock = resolve_provider({}, config::FileConfig{}, prompt);
    ASSERT_TRUE(mock);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<mock::MockProvider>>(*mock));
    EXPECT_TRUE(prompt.notices.empty());
}

// The Authorization header the resolved client sends, or the selection error.
std::string authorization_sent(const ConfigOverrides& overrides, const config::FileConfig& config, KeyPrompt& prompt) {
    test::LoopbackServer server;
    // One event stream holding only the end marker is enough: the test looks at the request, not
    // at the reply.
    server.enqueue(test::ScriptedResponse::sse({"data: [DONE]\n\n"}));
    // Must be set before resolve_provider, which checks the base URL while it builds the client.
    EnvGuard seam("ORVIK_DEEPSEEK_BASE_URL", server.base_url());
    auto resolved = resolve_provider(overrides, config, prompt);
    // The prefix lets a single expected string in the case table stand for either a sent header or
    // a failure.
    if (!resolved) return "error: " + resolved.error().message;
    // Reading the stream to its end completes the exchange before the server's record of requests
    // is examined.
    auto stream = as_model_provider(*resolved)->stream(ChatRequest{});
    while (stream->next()) {
    }
    return server.requests().at(0).header("Authorization").value_or("<none>");
}

TEST(ProviderSelection, SearchesTheKeyInOrder) {
    ConfigOverrides deepseek;
    deepseek.provider = ProviderKind::DeepSeek;
    ConfigOverrides flagged = deepseek;
    flagged.api_key = "from-flag";
    config::FileConfig configured;
    configured.env = std::map<std::string, std::string>{{"DEEPSEEK_API_KEY", "from-config"}};
    config::FileConfig blank_configured;
    blank_configured.env = std::map<std::string, std::string>{{"DEEPSEEK_API_KEY", " \t"}};

    // The overrides and configuration are held by reference, so the objects declared above must
    // outlive the table.
    struct Case {
        const char* name;
        const ConfigOverrides& overrides;
        std::optional<std::string> env;
        const config::FileConfig& config;
        std::string sent;
    } cases[] = {
        {"flag first", flagged, "from-env", configured, "Bearer from-flag"},
        {"then the variable, untrimmed", deepseek, "  from-env", configured, "Bearer   from-env"},
        {"blank variable skipped", deepseek, "   ", configured, "Bearer from-config"},
        {"nothing anywhere", deepseek, std::nullopt, blank_configured,
         "error: missing API key for DeepSeek; pass --api-key, set ORVIK_API_KEY or DEEPSEEK_API_KEY, or put "
         "DEEPSEEK_API_KEY in the [env] table of the config file"},
    };
    for (const auto& c : cases) {
        // Set anew for each row, as the last one needs the variable absent: a key inherited from
        // the surrounding environment would hide the missing-key error.
        EnvGuard env("DEEPSEEK_API_KEY", c.env);
        // Left non-interactive, so the last row ends in the missing-key message instead of asking
        // for a key.
        FakePrompt prompt;
        EXPECT_EQ(authorization_sent(c.overrides, c.config, prompt), c.sent) << c.name;
        EXPECT_TRUE(prompt.prompts.empty());
    }
    ConfigOverrides empty_flag = deepseek;
    empty_flag.api_key = "";
    FakePrompt prompt;
    EXPECT_TRUE(resolve_provider(empty_flag, {}, prompt));  // used as given, even empty
}

TEST(ProviderSelection, PromptsOnATerminal) {
    // With the variable unset, no override key and an empty configuration, the prompt is the only
    // source left.
    EnvGuard no_env("DEEPSEEK_API_KEY", std::nullopt);
    ConfigOverrides deepseek;
    deepseek.provider = ProviderKind::DeepSeek;

    // Uses the default answer, "typed-key". The notice and the prompt text are recorded apart
    // because they travel through different KeyPrompt methods.
    FakePrompt typed;
    typed.interactive = true;
    EXPECT_TRUE(resolve_provider(deepseek, {}, typed));
    EXPECT_EQ(typed.notices, "Please enter your DeepSeek API key (input will be hidden):\n");
    EXPECT_EQ(typed.prompts, "API key: ");

    // Three spaces are a successful read, so the refusal comes from find_api_key's blank check and
    // carries no cause.
    FakePrompt spaces;
    spaces.interactive = true;
    spaces.answer = std::string("   ");
    auto blank = resolve_provider(deepseek, {}, spaces);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), (SelectionError{"API key cannot be empty", std::nullopt}));

    // A failed read keeps the fixed message and hands the console's text on as the cause.
    FakePrompt broken;
    broken.interactive = true;
    broken.answer = std::unexpected(std::string("reading terminal: Input/output error"));
    auto failed = resolve_provider(deepseek, {}, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (SelectionError{"failed to read API key from terminal", "reading terminal: Input/output error"}));
}

TEST(ProviderSelection, RefusesAKeyWithALineBreak) {
    // The value is valid UTF-8 and not blank, so the key search accepts it; the refusal comes from
    // the line-break check in resolve_provider.
    EnvGuard env("DEEPSEEK_API_KEY", "sk-1\r\nX-Evil: 1");
    ConfigOverrides deepseek;
    deepseek.provider = ProviderKind::DeepSeek;
    FakePrompt prompt;
    auto resolved = resolve_provider(deepseek, {}, prompt);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, "API key for DeepSeek contains a line break");
}

// The base URL receives the key: only https, or http on this machine.
TEST(ProviderSelection, BaseUrlVariableMustBeHttpsOrLoopback) {
    // A usable key lets every resolution below get as far as the base URL check.
    EnvGuard key("DEEPSEEK_API_KEY", "sk-1");
    ConfigOverrides deepseek;
    deepseek.provider = ProviderKind::DeepSeek;
    // The first URL is plain http to another host. The second is on loopback but carries a user
    // name and password, and is refused with the same message.
    for (const char* bad : {"http://gateway.example.com", "http://user:pw@127.0.0.1:9"}) {
        EnvGuard base("ORVIK_DEEPSEEK_BASE_URL", bad);
        FakePrompt prompt;
        auto resolved = resolve_provider(deepseek, {}, prompt);
        ASSERT_FALSE(resolved) << bad;
        EXPECT_EQ(resolved.error().message,
                  "refusing ORVIK_DEEPSEEK_BASE_URL: it receives the API key, so it must use https, or http on a "
                  "loopback host");
        // The message must not repeat the password given in the URL.
        EXPECT_EQ(resolved.error().message.find("pw"), std::string::npos);
        // build_provider goes through the same deepseek_provider step, so it has to refuse the
        // same addresses.
        EXPECT_FALSE(build_provider({ProviderKind::DeepSeek, "k", "deepseek-v4-pro", "deepseek-v4-flash"})) << bad;
    }
    // A space in the path and an unclosed IPv6 bracket fail as malformed, with a message different
    // from the https rule's.
    for (const char* unparsable : {"http://127.0.0.1:1/x y", "http://[::1"}) {
        EnvGuard base("ORVIK_DEEPSEEK_BASE_URL", unparsable);
        FakePrompt prompt;
        auto resolved = resolve_provider(deepseek, {}, prompt);
        ASSERT_FALSE(resolved) << unparsable;
        EXPECT_EQ(resolved.error().message, "refusing ORVIK_DEEPSEEK_BASE_URL: it is not a valid URL");
    }
    for (const char* ok : {"https://gateway.example.com/", "http://127.0.0.1:9"}) {
        EnvGuard base("ORVIK_DEEPSEEK_BASE_URL", ok);
        FakePrompt prompt;
        auto resolved = resolve_provider(deepseek, {}, prompt);
        ASSERT_TRUE(resolved) << ok;
        // A prefix comparison is used because the client appends its endpoint path to the base
        // URL.
        EXPECT_TRUE(deepseek_of(*resolved)->chat_completions_url().starts_with(ok)) << ok;
    }
}

TEST(ProviderSelection, ResolvesModelAliases) {
    // "Pro" over "x" checks both flag precedence and case folding. The empty flag over
    // "deepseek-v4-pro" gives the flash default, since a flag that is present hides the configured
    // model even when empty. "My-Model" loses its blanks but keeps its case.
    struct Case {
        std::optional<std::string> flag;
        std::optional<std::string> configured;
        std::string model;
    } cases[] = {
        {std::nullopt, std::nullopt, "deepseek-v4-flash"}, {"Pro", "x", "deepseek-v4-pro"},
        {" flash ", std::nullopt, "deepseek-v4-flash"},    {"  My-Model ", std::nullopt, "My-Model"},
        {"", "deepseek-v4-pro", "deepseek-v4-flash"},      {std::nullopt, "pro", "deepseek-v4-pro"},
        {std::nullopt, "PRO ", "deepseek-v4-pro"},
    };
    for (const auto& c : cases) {
        ConfigOverrides overrides;
        overrides.provider = ProviderKind::DeepSeek;
        overrides.api_key = "k";
        overrides.model = c.flag;
        FakePrompt prompt;
        auto resolved = resolve_provider(overrides, with_agent("deepseek", c.configured), prompt);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(deepseek_of(*resolved)->model(), c.model) << c.flag.value_or("<none>");
    }
}

TEST(ProviderSelection, BuildsFromTheSetupWithItsFastModel) {
    // The two model names differ, so the check on model() shows that the fast one is used and the
    // thinking one is not.
    auto built = build_provider({ProviderKind::DeepSeek, "k", "deepseek-v4-pro", "Custom-Fast"});
    ASSERT_TRUE(built);
    const auto& deepseek = *built;
    ASSERT_TRUE(deepseek_of(deepseek));
    EXPECT_EQ(deepseek_of(deepseek)->model(), "Custom-Fast");
    // This is the default endpoint, so the expectation holds only when ORVIK_DEEPSEEK_BASE_URL is
    // not set in the test's environment.
    EXPECT_EQ(deepseek_of(deepseek)->chat_completions_url(), "https://api.deepseek.com/v1/chat/completions");
    // A default SetupResult names the mock, which needs neither a key nor a model.
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<mock::MockProvider>>(*build_provider({})));
    EXPECT_TRUE(as_model_provider(deepseek));
}

}  // namespace
}  // namespace orvik::frontend
