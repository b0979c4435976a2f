// The strict manifest reader: accepted shapes, defaults, and the error for each kind of fault.
#include "plugins/manifest.hpp"

#include <gtest/gtest.h>

namespace orvik::plugin {
namespace {

// Folds both results into one string, so a table row needs a single comparison. Text that is
// accepted yields "ok", which matches no expected error, so a row that stops being refused fails
// instead of passing unnoticed.
std::string outcome(std::string_view text) {
    auto parsed = parse_plugin_manifest(text);
    return parsed ? "ok" : parsed.error().to_string();
}

// Positions are part of the contract checked here. For a value of the wrong type the column is
// that of the value's last character: in {"name":null} the null fills columns 9 to 12, and 12 is
// reported. A missing field is only known once its object closes, so {"author":{"email":null}}
// reports column 24, the inner closing brace. A repeated key is reported at the closing quote of
// its second occurrence, column 18 in the first row.
TEST(PluginManifest, Refusals) {
    // Rows for mcpServers, lspServers and dependencies expect one general message, because these
    // values may take more than one form and the cause inside a form is dropped. The column is
    // then the end of the whole value: the repeated command under "s" is refused at column 49, the
    // brace that closes the mcpServers object, not at the second key.
    const struct {
        std::string_view text;
        // Compared whole, so a change of wording, backticks or position in the reader needs the
        // same change here. Faults in the JSON itself carry positions too: empty text gives column
        // 0, since nothing was read, and a second value after the manifest gives the column of its
        // first character.
        std::string error;
    } cases[] = {
        {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","keywords":null})", "invalid type: null, expected a sequence at line 1 column 27"},
        {R"({"name":"a","dependencies":null})", "invalid type: null, expected a sequence at line 1 column 31"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"keywords":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 18"},
        {R"({"tools":"tools/a.json"})", "invalid type: string \"tools/a.json\", expected a sequence at line 1 column 23"},
        {R"({"hooks":"hooks.json"})", "invalid type: string \"hooks.json\", expected a map at line 1 column 21"},
        {R"({"author":"me"})", "invalid type: string \"me\", expected struct PluginAuthor at line 1 column 14"},
        {R"({"author":{"email":null}})", "missing field `name` at line 1 column 24"},
        {R"({"userConfig":{"o":{"type":"string","description":"d"}}})", "missing field `title` at line 1 column 54"},
        {R"({"userConfig":{"o":{"description":"d"}}})", "missing field `type` at line 1 column 38"},
        {R"({"userConfig":{"o":{"type":"String","title":"t","description":"d"}}})",
         "unknown variant `String`, expected one of `string`, `number`, `boolean`, `directory`, `file` at line 1 column 35"},
        {R"({"userConfig":{"o":{"type":"file","title":"t","description":"d","required":null}}})",
         "invalid type: null, expected a boolean at line 1 column 79"},
        {R"({"userConfig":{"o":{"type":"file","title":"t","description":"d","min":"3"}}})",
         "invalid type: string \"3\", expected f64 at line 1 column 73"},
        {R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})", "missing field `type` at line 1 column 43"},
        {R"({"hooks":{"Stop":[{"hooks":[{"type":"command"}]}]}})", "missing field `command` at line 1 column 46"},
        {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout":-1}]}]}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 72"},
        {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout":1.5}]}]}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 73"},
        {R"({"hooks":{"Stop":[{"matcher":"*"}]}})", "missing field `hooks` at line 1 column 33"},
        {R"({"hooks":{"Stop":[{"hooks":null}]}})", "invalid type: null, expected a sequence at line 1 column 31"},
        {R"({"hooks":{"Stop":[{"hooks":["x"]}]}})",
         "invalid type: string \"x\", expected internally tagged enum HookDef at line 1 column 31"},
        {R"({"hooks":{"Stop":[{"matcher":"a","matcher":"b","hooks":[]}]}})",
         "duplicate field `matcher` at line 1 column 42"},
        {R"({"mcpServers":{"s":{"args":[]}}})",
         "data did not match any variant of untagged enum McpServersConfig at line 1 column 31"},
        {R"({"mcpServers":{"s":{"command":"x","autoConnect":"yes"}}})",
         "data did not match any variant of untagged enum McpServersConfig at line 1 column 55"},
        {R"({"mcpServers":{"s":{"command":"x","command":"y"}}})",
         "data did not match any variant of untagged enum McpServersConfig at line 1 column 49"},
        {R"({"mcpServers":{"s":{"command":"x","args":null}}})",
         "data did not match any variant of untagged enum McpServersConfig at line 1 column 47"},
        {R"({"mcpServers":[]})", "data did not match any variant of untagged enum McpServersConfig at line 1 column 16"},
        {R"({"lspServers":{"l":{"command":"x"}}})",
         "data did not match any variant of untagged enum LspServersConfig at line 1 column 35"},
        {R"({"dependencies":[{"name":"a"}]})",
         "data did not match any variant of untagged enum DependencyRef at line 1 column 29"},
        {R"({"dependencies":[["a","b"]]})",
         "data did not match any variant of untagged enum DependencyRef at line 1 column 26"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"name":"a"} {})", "trailing characters at line 1 column 14"},
        {R"({"keywords":["a",]})", "trailing comma at line 1 column 18"},
        {"{ // no\n}", "key must be a string at line 1 column 3"},
        {R"([])", "invalid type: sequence, expected struct PluginManifest at line 1 column 2"},
    };
    // The input is streamed as the failure message because the rows have no names; EXPECT lets the
    // remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;
}

// Covers what the reader lets through: absent fields, nulls, unknown keys, and repeated keys where
// the names are free rather than fixed.
TEST(PluginManifest, AcceptedShapesAndDefaults) {
    // Whitespace after the closing brace is accepted, unlike the further value in the refusal
    // table. No key is required at the top level, not even name.
    auto empty = parse_plugin_manifest("{}\n\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name, "");
    EXPECT_TRUE(empty->keywords.empty());
    // The operands are optionals, so this checks that they hold no value, which differs from
    // holding an empty list.
    EXPECT_FALSE(empty->tools || empty->hooks || empty->mcp_servers || empty->version);

    // Keys are matched by exact case, so "Name": 5 is an unknown key and its number is not checked
    // against the type of name. The repeated "extra" is also skipped, although a known key given
    // twice would be refused.
    auto m = parse_plugin_manifest(R"({
        "name": "shop", "version": null, "Name": 5, "commands": ["x"], "extra": 1, "extra": [2],
        "author": {"name": "A"},
        "dependencies": ["base", {"name": "n", "marketplace": "m", "other": 1}],
        "tools": [],
        "hooks": {
            "Stop": [{"hooks": [{"command": "./stop.sh", "type": "command"}]}],
            "PostSampling": [{"matcher": null, "hooks": [{"type": "Command", "command": 5, "x": 1},
                                                         {"type": "command", "command": "a", "args": ["-v"], "timeout": 5}]}]
        },
        "mcpServers": {"s": {"command": "", "cwd": "/x", "auto_connect": false}},
        "lspServers": {"l": {"command": "ls", "extensionToLanguage": {".rs": "rust"}}},
        "settings": {"k": 1, "k": 2},
        "userConfig": {"o": {"type": "number", "title": "t", "description": "d", "min": 3, "max": 2.5},
                       "o": {"type": "number", "title": "later", "description": "d", "min": 3}}
    })");
    // Stops the test on failure, since the lines below dereference the result. The error text is
    // only evaluated when the assertion fails.
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->name, "shop");
    // An explicit null for version reads the same as leaving it out; for name the refusal table
    // expects an error instead.
    EXPECT_FALSE(m->version);
    EXPECT_EQ(m->author->name, "A");
    EXPECT_FALSE(m->author->email);
    ASSERT_EQ(m->dependencies.size(), 2u);
    // The plain string "base" is the short form and leaves the marketplace unset; the object form
    // fills both and skips its unknown key "other".
    EXPECT_FALSE(m->dependencies[0].marketplace);
    EXPECT_EQ(m->dependencies[1].marketplace, "m");
    // An empty list in the file stays distinguishable from a missing key: the optional holds a
    // vector of size zero.
    ASSERT_TRUE(m->tools);
    EXPECT_TRUE(m->tools->empty());

    // In this hook "command" comes before "type", so decoding must not depend on the tag being the
    // first key.
    const auto& stop = m->hooks->at("Stop").at(0).hooks.at(0);
    EXPECT_EQ(stop.kind, HookDef::Kind::Command);
    EXPECT_EQ(stop.command, "./stop.sh");
    EXPECT_TRUE(stop.args.empty());
    EXPECT_EQ(stop.timeout_ms, 30000u);
    const auto& post = m->hooks->at("PostSampling").at(0);
    EXPECT_FALSE(post.matcher);
    // The type is case-sensitive: "Command" becomes Unknown rather than an error, and its other
    // keys go unchecked, so the number in its command field is accepted.
    EXPECT_EQ(post.hooks.at(0).kind, HookDef::Kind::Unknown);
    EXPECT_EQ(post.hooks.at(1).args, std::vector<std::string>{"-v"});
    EXPECT_EQ(post.hooks.at(1).timeout_ms, 5u);

    const auto& servers = std::get<McpServerMap>(m->mcp_servers->form);
    EXPECT_EQ(servers.at("s").command, "");
    // The file says false under auto_connect, but the key read is autoConnect, so the default of
    // true stays.
    EXPECT_TRUE(servers.at("s").auto_connect) << "auto_connect is not a key of plugin servers";
    EXPECT_EQ(servers.at("s").timeout_ms, 60000u);
    // Picked by index because the map alternative has no alias, unlike McpServerMap.
    const auto& lsp = std::get<1>(m->lsp_servers->form);
    EXPECT_EQ(lsp.at("l").transport, "stdio");
    // In maps with free key names a repeated key is no error and the last one wins: k is 1, then
    // 2. The same holds for the option "o" below.
    EXPECT_EQ(m->settings->at("k"), 2);
    EXPECT_EQ(m->user_config->at("o").title, "later");
    EXPECT_EQ(m->user_config->at("o").min, 3.0);

    auto file_form = parse_plugin_manifest(R"({"name":"p","mcpServers":"mcp.json","lspServers":"lsp.json"})");
    ASSERT_TRUE(file_form);
    EXPECT_EQ(std::get<std::string>(file_form->mcp_servers->form), "mcp.json");
}

// Decoding a server map directly reports the precise cause, where the same fault inside a manifest
// gives only the general message for mcpServers.
TEST(PluginManifest, ServerFileEntriesKeepTheirCause) {
    auto document = json::parse_located(R"({"b":{"command":"x","autoConnect":"yes"},"a":{"args":[]}})");
    ASSERT_TRUE(document);
    auto decoded = decode_mcp_server_map(*document, "");
    ASSERT_FALSE(decoded);
    // Both entries are faulty, and "b" comes first in the text. "a" sorts before it, so its
    // missing command is the error reported, at the brace closing "a" in column 56.
    EXPECT_EQ(decoded.error().to_string(), "missing field `command` at line 1 column 56") << "names are decoded in order";
    auto good = json::parse_located(R"({"mcpServers":{"s":{"command":"node","env":{"K":"v"},"timeoutMs":5}}})");
    ASSERT_TRUE(good);
    // The second argument is a JSON pointer to the object that holds the entries; the empty
    // pointer used above means the document root.
    auto servers = decode_mcp_server_map(*good, "/mcpServers");
    ASSERT_TRUE(servers);
    EXPECT_EQ(servers->at("s").env.at("K"), "v");
    EXPECT_EQ(servers->at("s").timeout_ms, 5u);
}

}  // namespace
}  // namespace orvik::plugin
