// Entry file text: the "---" framing, the body, and the file stem of a name.
#include "memory/entry_file.hpp"

#include <gtest/gtest.h>

namespace orvik::memory {
namespace {

// The five required fields and nothing else. There is no final line feed, so each test adds the
// "\n" before its closing marker.
constexpr std::string_view kFront = "name: n\ndescription: d\ncategory: fact\ncreated: c\nupdated: u";

TEST(EntryFile, ParsesFramingAndTrimsTheBody) {
    // White space before the first marker is skipped, and the body loses it only at its ends: the
    // blank line and the space before "more" stay.
    auto e = parse_memory_file(" \n---\n" + std::string(kFront) + "\n---\n\n  body line\n\n more \n\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "n");
    EXPECT_EQ(e->body, "body line\n\n more");
    // Whatever follows the closing marker on its line starts the body.
    EXPECT_EQ(parse_memory_file("---\n" + std::string(kFront) + "\n----\nrest")->body, "-\nrest");
}

TEST(EntryFile, SkipsTextsThatAreNotEntries) {
    // Each text fails at another step: the start, the start again, the closing marker, and last
    // the front matter, which is framed well but lacks four required fields.
    for (const std::string& text : {"no marker\n---\n" + std::string(kFront) + "\n---\n",
                                   "\xEF\xBB\xBF---\n" + std::string(kFront) + "\n---\nbody",  // BOM is not space
                                   "---\n" + std::string(kFront) + "\nno closing marker",
                                   std::string("---\nname: n\n---\nbody")}) {
        EXPECT_FALSE(parse_memory_file(text)) << text;
    }
}

TEST(EntryFile, RendersAndReadsBack) {
    MemoryEntry e;
    e.name = "Build Steps";
    // The line feed makes the writer choose a literal block, so the multi-line style is covered
    // too.
    e.description = "How to build\nwith two lines";
    e.created = e.updated = "2026-12-15";
    // The body holds a marker line of its own, which must survive because the reader stops at the
    // first one.
    e.body = "Run `make`.\n\n---\n\nThen test.";
    auto text = render_memory_file(e);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("---\nname: Build Steps\n"));
    EXPECT_TRUE(text->ends_with("---\n\nRun `make`.\n\n---\n\nThen test."));
    // Compares every field, including those left at their defaults and written as `[]`, `null` or
    // 0.
    EXPECT_EQ(parse_memory_file(*text), e);
}

TEST(MemorySlug, ReplacesEveryOtherCharacterOneForOne) {
    // Dots and both kinds of slash become dashes, so a stem never names another folder. The count
    // is by character, not byte: the four-byte emoji gives one dash, after the one for the space.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Build Steps/Win", "build-steps-win"},
        {"API_key release 2.0", "api_key-release-2-0"},
        {"../x", "---x"},
        {"C:\\dir", "c--dir"},
        {"", ""},
        {"  a  ", "--a--"},
        {"Ünïcödé 中文", "ünïcödé-中文"},
        {"tab\tnl\n", "tab-nl-"},
        {"emoji \xF0\x9F\x98\x80", "emoji--"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(memory_slug(name), slug) << name;
}

}  // namespace
}  // namespace orvik::memory
