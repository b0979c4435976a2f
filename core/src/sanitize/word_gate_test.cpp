// The word gate: which parts pass, what stands in for the others, and which learned texts hold a placed secret.
#include "sanitize/word_gate.hpp"

#include <gtest/gtest.h>

namespace {

using orvik::sanitize::gate_words;
using orvik::sanitize::holds_ungated_secret_value;
using orvik::sanitize::passes_word_gate;

// Pins the gate from single parts up to whole texts. The first test fixes the accepted and refused
// shapes, the next two run full lines through gate_words, once unchanged and once with
// replacements, and the last checks where a value has to stand to count as a secret. Each list
// mixes near misses with plain cases, so moving a limit by one shows up here.
TEST(WordGate, PartsThatPassAndPartsThatDoNot) {
    for (const char* part : {"cat", "ModuleNotFoundError", "calc_add", "main.cpp", "std::vector", "x-api-key", "'foo'",
                             "`x`", "123456", "-1", "1.2.3", "v18.17.0", "E0425", "TS2304", "...", "--", "Datei",
                             "größe", "SECRET", "ENV_VALUE", "__init__"})
        EXPECT_TRUE(passes_word_gate(part)) << part;
    // Several entries sit just past a limit: seven digits, four letters before the digits, six
    // digits after one letter, a seven-digit version group.
    for (const char* part : {"hunter2", "Zk29vQpTe4", "1234567", "0x7ffd", "u%pw", "a1b2", "ABCD12345",
                             "E123456", "s3cr3t!", "1.2.3456789", "ghp_abc123"})
        EXPECT_FALSE(passes_word_gate(part)) << part;
}

TEST(WordGate, PlainErrorsPassWhole) {
    // These lines must come back byte for byte, so separators, quotes and brackets are covered as
    // well as words.
    for (const char* text : {"cat: missing.txt: No such file or directory",
                             "<PROJECT>/src/main.cpp:12:5: error: 'foo' was not declared in this scope",
                             "ModuleNotFoundError: No module named calc_add",
                             "error[E0425]: cannot find value `x` in this scope",
                             "Command failed with exit code 127 <truncated>", "node v18.17.0 (npm 9.6.7)"}) {
        const auto gated = gate_words(text);
        EXPECT_EQ(gated.text, text);
        EXPECT_EQ(gated.withheld, 0u) << text;
    }
}

TEST(WordGate, OtherPartsBecomeTheirLength) {
    // The full-width colon is not a separator, so the last word is judged as one part: 2 + 1 + 9 =
    // 12 characters, counted as characters and not bytes.
    const auto gated = gate_words("oc login -u developer -p Zk29vQpTe4\nPasswort lautet: 'hunter2', 密码：pässwört9");
    EXPECT_EQ(gated.text,
              "oc login -u developer -p <text of 10 characters>\nPasswort lautet: '<text of 7 characters>', "
              "<text of 12 characters>");
    EXPECT_EQ(gated.withheld, 3u);
    // Separators split a word into parts judged each on its own.
    EXPECT_EQ(gate_words("url=https://h.example/t/ab12cd/x.json").text,
              "url=https://h.example/t/<text of 6 characters>/x.json");
}

TEST(WordGate, ValuesPlacedAsSecretsInLearnedTexts) {
    // Covers a value in the next word, after '=', attached to a short flag, quoted, and behind a
    // command break.
    for (const char* text : {"oc login -u developer -p Zk29vQpTe4", "skopeo login -p hunter2 quay.io",
                             "redis-cli CONFIG SET requirepass \"Zk29vQpTe4\"", "export DB_KENNWORT=hunter2",
                             "mysql -phunter2 db", "tool --client-secret=Zk29vQpTe4", "\"password\": \"hunter2\",",
                             "cd app && vsql login -w hunter2"})
        EXPECT_TRUE(holds_ungated_secret_value(text)) << text;
    // Either the place or the value lets these through: "build2" would fail the gate but follows
    // no login word, while "secret" and "$TOKEN" stand in a secret's place yet consist of letters
    // and punctuation.
    for (const char* text : {"make test", "mkdir -p build2", "ssh -p 2222 host", "oc login -u developer -p secret",
                             "always use pnpm here", "the password is wrong", "max_tokens 4096",
                             "git log -p HEAD", "oc login -u developer --token=$TOKEN"})
        EXPECT_FALSE(holds_ungated_secret_value(text)) << text;
}

}  // namespace
