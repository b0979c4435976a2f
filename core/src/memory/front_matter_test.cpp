// Front matter: the exact written form, the strict reader's failures and round trips of awkward texts.
#include "memory/front_matter.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orvik::memory {
namespace {

// Pins down the front matter format from both sides: the exact text the writer gives, the values
// and errors the strict reader gives, and the agreement of the two on difficult strings. The entry
// built here is the shared starting point of the writer and round-trip tests; its all-digit times,
// its filled tags and its unset source_session bring out quoting, list and null forms. Reader
// tests instead put short YAML documents together by hand, and the round trips send one text
// through several fields at once.
MemoryEntry learned_preference() {
    MemoryEntry e;
    e.name = "preference-0123456789abcdef";
    e.description = "User preference";
    e.category = MemoryCategory::Fact;
    e.tags = {"auto-learned", "preference"};
    e.created = "1765000000";
    e.updated = "1765000000";
    e.confidence = "high";
    return e;
}

// Eleven keys give thirteen lines because the two tags take a line each. The all-digit times are
// quoted so that they read back as text, while times_used is a real number and stays bare; an
// empty list and an unset optional still get their key.
TEST(FrontMatterWriter, LearnedPreferenceIsThirteenLines) {
    EXPECT_EQ(*write_front_matter(learned_preference()),
              "name: preference-0123456789abcdef\n"
              "description: User preference\n"
              "category: fact\n"
              "tags:\n"
              "- auto-learned\n"
              "- preference\n"
              "created: '1765000000'\n"
              "updated: '1765000000'\n"
              "status: working\n"
              "times_used: 0\n"
              "confidence: high\n"
              "related: []\n"
              "source_session: null\n");
}

// Only the five required keys are given, so each later expectation is a default. Writing the
// result turns five lines into eleven, and the bare 1 comes back as '1' because the field holds
// text.
TEST(FrontMatterReader, MinimalFrontMatterTakesTheDefaultsAndWritesAllKeys) {
    auto e = read_front_matter("name: note\ndescription: d\ncategory: fact\ncreated: 1\nupdated: 2\n");
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(e->tags.empty());
    EXPECT_EQ(e->status, MemoryStatus::Working);
    EXPECT_EQ(e->times_used, 0u);
    EXPECT_FALSE(e->confidence);
    EXPECT_TRUE(e->related.empty());
    EXPECT_FALSE(e->source_session);
    EXPECT_EQ(e->created, "1");  // unquoted digits read as their text
    EXPECT_EQ(*write_front_matter(*e),
              "name: note\ndescription: d\ncategory: fact\ntags: []\ncreated: '1'\nupdated: '2'\nstatus: working\n"
              "times_used: 0\nconfidence: null\nrelated: []\nsource_session: null\n");
}

TEST(FrontMatterReader, ValueForms) {
    constexpr std::string_view kBase = "name: n\ndescription: d\ncategory: fact\ncreated: c\nupdated: u\n";
    // Each extra line follows a complete set of required keys, so a failed read can only come from
    // the extra line itself.
    auto read = [&](std::string_view extra) { return read_front_matter(std::string(kBase) + std::string(extra)); };

    // A key with nothing after it counts as an empty list here, whereas an explicit null for tags
    // is an error in the Failures test.
    EXPECT_TRUE(read("tags:\n")->tags.empty());
    EXPECT_EQ(read("tags: [a, b]\n")->tags, (std::vector<std::string>{"a", "b"}));
    for (auto absent : {"confidence: null\n", "confidence: ~\n", "confidence:\n"}) {
        EXPECT_FALSE(read(absent)->confidence) << absent;
    }
    // Quoting makes the difference: the bare word means no value, the quoted one is a four-letter
    // text.
    EXPECT_EQ(read("confidence: 'null'\n")->confidence, "null");
    // The largest 32-bit unsigned value is accepted; one more is among the failures below.
    EXPECT_EQ(read("times_used: 4294967295\n")->times_used, 4294967295u);
    EXPECT_EQ(read("status: needs_fix\n")->status, MemoryStatus::NeedsFix);
    // Unknown keys are skipped with whatever value they hold, and vanish on writing.
    auto extra = read("body: ignored\nauthor: {x: [1, 2]}\n");
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->body.empty());
    EXPECT_EQ(write_front_matter(*extra)->find("author"), std::string::npos);
    // Anchors and aliases are followed.
    auto aliased = read_front_matter("name: &n shared\ndescription: *n\ncategory: fact\ncreated: c\nupdated: u\n");
    ASSERT_TRUE(aliased);
    EXPECT_EQ(aliased->description, "shared");
}

TEST(FrontMatterReader, Failures) {
    // Lacks both name and updated, so a row can put name in front and updated behind. Used alone,
    // it shows which of two missing keys is reported.
    constexpr std::string_view kBase = "description: d\ncategory: fact\ncreated: c\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "the front matter is empty"},
        {"- a\n- b\n", "the front matter is not a mapping"},
        {"null\n", "the front matter is not a mapping"},
        {std::string(kBase), "missing `name`"},  // updated is missing too; name is checked first
        {"name: n\n" + std::string(kBase) + "updated: u\nstatus: Working\n", "unknown status `Working`"},
        {"name: n\ndescription: d\ncategory: facts\ncreated: c\nupdated: u\n", "unknown category `facts`"},
        {"name: n\n" + std::string(kBase) + "updated: u\ntags: null\n", "`tags` must be a list"},
        {"name: n\n" + std::string(kBase) + "updated: u\ntags: ''\n", "`tags` must be a list"},
        {"name: n\n" + std::string(kBase) + "updated: u\ntimes_used: -1\n",
         "`times_used` must be an integer from 0 to 4294967295"},
        {"name: n\n" + std::string(kBase) + "updated: u\ntimes_used: 4294967296\n",
         "`times_used` must be an integer from 0 to 4294967295"},
        {"name: n\n" + std::string(kBase) + "updated: u\nname: again\n", "duplicate key `name`"},
        {"name: n\n" + std::string(kBase) + "updated: u\nx: 1\nx: 2\n", "duplicate key `x`"},
        {"name: [a]\n" + std::string(kBase) + "updated: u\n", "`name` must be a text"},
        {"name: n\n" + std::string(kBase) + "updated: u\ntags: [[a]]\n", "`tags` must hold texts"},
        {"name: n\nname: \xff\n", "the front matter is not valid UTF-8"},
        // A node that would hold itself, even under a key that is skipped.
        {"name: n\n" + std::string(kBase) + "updated: u\nx: &a {k: *a}\n", "unknown alias"},
        {"name: n\n" + std::string(kBase) + "updated: u\nrelated: &a [r, *a]\n", "unknown alias"},
    };
    for (const auto& c : cases) {
        auto e = read_front_matter(c.text);
        // Leaves the test on an unexpected success, since error() may only be asked of a failed
        // result.
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error(), c.error) << c.text;
    }
    // Only the failure is checked for broken YAML syntax, not the wording of its message.
    EXPECT_FALSE(read_front_matter("name: 'unclosed\n"));
}

// Puts the text into seven fields, as plain values, optionals and list items, because each
// position has its own place in the written YAML. The body stays unset, since the reader returns
// none.
void expect_round_trip(const std::string& text) {
    MemoryEntry e = learned_preference();
    e.name = text;
    e.description = text;
    e.created = text;
    // The repeated text around a plain one shows that lists keep duplicates and order.
    e.tags = {text, "plain", text};
    e.confidence = text;
    e.related = {text};
    e.source_session = text;
    auto written = write_front_matter(e);
    ASSERT_TRUE(written);
    auto read = read_front_matter(*written);
    ASSERT_TRUE(read) << read.error() << "\n" << *written;
    EXPECT_EQ(*read, e) << *written;
}

TEST(FrontMatterRoundTrip, AwkwardTexts) {
    // Groups of texts that bare YAML would take for another type, a comment or syntax, and texts
    // whose spaces, line breaks or control characters are easily lost.
    const std::string texts[] = {
        "", "true", "False", "null", "NULL", "~", "yes", "off", "123", "-5", "+1", "0x1f", "1.5e3", ".inf", ".5",
        "2026-12-15", "1765000000", "a: b", "a:b", "key:", "# hash", "a #b", "a# b", " lead", "trail ", "- dash",
        "-", "?", "---", "...", "[x]", "{x}", "*star", "&amp", "!tag", "|pipe", ">fold", "'single'", "\"double\"",
        "%pct", "@at", "`tick", "it's", "tab\there", "\ttab", "multi\nline", "multi\nline\n", "x\n\n\n", "\n", "\n\n",
        "\nafter", "  indented\nline", "\n  after blank", " \n x", "  \n\n  x\n  ", "line1\n---\nline3",
        "a\n\ttab line", "ctrl \x01 char", "cr\r\nlf", "bom \xEF\xBB\xBF", "nel \xC2\x85", "ls \xE2\x80\xA8",
        "unicode \xC3\xBC \xE4\xB8\xAD", "back\\slash", "del \x7F", "\x1B[31m", "trailing space \n",
    };
    for (const auto& text : texts) expect_round_trip(text);
}

TEST(FrontMatterRoundTrip, RandomTexts) {
    const std::vector<std::string> pieces = {"a", "Z", "0", "9", " ", "  ", "\n", "\t", ":", "#", "-", "'", "\"",
                                             "\\", "|", ">", "[", "]", "{", "}", ",", "&", "*", "!", "%", "@",
                                             "?", ".", "\r", "\x01", "\xC3\xA9", "~", "null", "true", "---"};
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // Counts pieces, not bytes: 0 to 15 of them, so the empty text occurs too.
        const int length = static_cast<int>(random() % 16);
        // Whole pieces are joined, so the two-byte character is never split and the text stays
        // valid UTF-8, which the writer demands.
        for (int j = 0; j < length; ++j) text += pieces[random() % pieces.size()];
        expect_round_trip(text);
        // An ASSERT inside the helper returns only from the helper, so the loop has to look for
        // failures itself; it stops at the first bad text.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

TEST(FrontMatterWriter, RefusesTextThatIsNotUtf8) {
    MemoryEntry e = learned_preference();
    // The byte 0xff occurs nowhere in UTF-8. The name stays valid, so the error can quote it.
    e.tags.push_back("bad \xff");
    auto written = write_front_matter(e);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "memory 'preference-0123456789abcdef' holds text that is not valid UTF-8");
}

}  // namespace
}  // namespace orvik::memory
