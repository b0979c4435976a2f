// Key handling of the line editor, byte by byte.
#include "platform/line_editor.hpp"

#include <gtest/gtest.h>

namespace {

using orvik::platform::LineEditor;

struct Typed {
    std::string echo;
    std::optional<std::string> line;
    bool end = false;
    int suspended = 0;
};

Typed type(std::string_view bytes) {
    LineEditor editor;
    Typed typed;
    for (const char c : bytes) {
        auto step = editor.feed(static_cast<unsigned char>(c));
        if (auto* more = std::get_if<LineEditor::Continue>(&step)) {
            typed.echo += more->echo;
        } else if (auto* line = std::get_if<LineEditor::Line>(&step)) {
            typed.line = line->text;
            return typed;
        } else if (std::holds_alternative<LineEditor::Suspend>(step)) {
            ++typed.suspended;
        } else {
            typed.end = true;
            return typed;
        }
    }
    return typed;
}

struct Case {
    const char* name;
    std::string keys;
    std::string echo;
    std::optional<std::string> line;
    bool end;
    int suspended = 0;
};

TEST(LineEditor, Keys) {
    const Case cases[] = {
        {"enter_cr", "hi\r", "hi", "hi", false},
        {"enter_lf", "hi\n", "hi", "hi", false},
        {"empty_enter", "\r", "", "", false},
        {"ctrl_d_on_empty_line", "\x04", "", std::nullopt, true},
        {"ctrl_d_after_a_letter_is_ignored", "a\x04\r", "a", "a", false},
        {"backspace_del", "ab\x7f\r", "ab\b \b", "a", false},
        {"backspace_bs", "ab\x08\r", "ab\b \b", "a", false},
        {"backspace_on_empty_buffer", "\x7f\x08x\r", "x", "x", false},
        {"two_byte_character_removed_whole", "\xc3\xa9\x7f\r", "\xc3\xa9\b \b", "", false},
        // What the screen shows must stay what is sent: a wide character covers two cells,
        // and a combining mark goes with its base's cell redrawn.
        {"wide_character_erased_from_both_cells", "a\xe6\x97\xa5\x7f\r", "a\xe6\x97\xa5\b\b  \b\b", "a", false},
        {"fullwidth_letter_erased_from_both_cells", "\xef\xbc\xa1\x7f\r", "\xef\xbc\xa1\b\b  \b\b", "", false},
        {"combining_mark_redraws_its_base", "ae\xcc\x81\x7f\r", "ae\xcc\x81\be", "ae", false},
        {"combining_mark_on_wide_base", "\xe6\x97\xa5\xcc\x81\x7f\r", "\xe6\x97\xa5\xcc\x81\b\b\xe6\x97\xa5",
         "\xe6\x97\xa5", false},
        {"lone_combining_mark_erases_nothing", "\xcc\x81\x7f\r", "\xcc\x81", "", false},
        {"emoji_ignored", "a\xf0\x9f\x98\x80\r", "a", "a", false},
        {"tab_and_escape_ignored", "\ta\x1b\r", "a", "a", false},
        {"arrow_keys_swallowed", "a\x1b[A\x1b[1;5Cb\r", "ab", "ab", false},
        {"ss3_keys_swallowed", "\x1bOPz\r", "z", "z", false},
        // Only the Escape goes: what follows it is typed text unless it opens a sequence.
        {"escape_drops_only_itself",
         "\x1b"
         "hello\r",
         "hello", "hello", false},
        {"bracketed_paste_is_one_line",
         "\x1b[200~one\r\ntwo\ry\n\x1b[201~!\r",
         "one\r\ntwo\r\ny\r\n!", "one\ntwo\ny\n!", false},
        {"keys_that_end_a_line_are_text_in_a_paste", "\x1b[200~\x04\x7f\x03" "a\x1b[201~\r", "a", "a", false},
        // Emoji go whole: no joiner or selector of their sequence stays behind.
        {"zwj_sequence_dropped_whole", "a\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb" "b\r", "ab", "ab", false},
        {"sequence_with_a_bmp_member_dropped_whole",
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x91\xa8" "c\r", "c", "c",
         false},
        {"joiner_before_an_emoji_dropped", "\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x94\xa5\r",
         "\xe2\x9d\xa4\xe2\x80\x8d", "\xe2\x9d\xa4", false},
        {"keycap_keeps_its_digit", "1\xef\xb8\x8f\xe2\x83\xa3\r", "1", "1", false},
        {"controls_ignored",
         "\x01\x03\x1c"
         "c\r",
         "c", "c", false},
        // Ctrl+Z stops the job; the line typed so far is still there after it.
        {"ctrl_z_suspends_keeping_the_line", "ab\x1a" "c\r", "abc", "abc", false, 1},
        {"ctrl_z_in_a_paste_is_ignored", "\x1b[200~a\x1a\x1b[201~\r", "a", "a", false, 0},
        {"c1_control_ignored",
         "\xc2\x85"
         "d\r",
         "d", "d", false},
        {"invalid_bytes_ignored", "\xff\xc3(e\r", "(e", "(e", false},
    };
    for (const auto& c : cases) {
        const Typed typed = type(c.keys);
        EXPECT_EQ(typed.echo, c.echo) << c.name;
        EXPECT_EQ(typed.line, c.line) << c.name;
        EXPECT_EQ(typed.end, c.end) << c.name;
        EXPECT_EQ(typed.suspended, c.suspended) << c.name;
    }
}

// A backspace cannot climb back to the row a character wrapped from: the line is drawn again.
TEST(LineEditor, ALineThatWrappedIsRedrawnFromTheBuffer) {
    LineEditor editor("> ", 10);
    std::string echo;
    for (const char c : std::string_view("AAAAAAA\xe6\x97\xa5")) echo += std::get<LineEditor::Continue>(editor.feed(c)).echo;
    EXPECT_EQ(echo, "AAAAAAA\xe6\x97\xa5");  // the terminal puts the wide character on the next row
    EXPECT_EQ(std::get<LineEditor::Continue>(editor.feed(0x7F)).echo, "\r\x1b[1A\x1b[J> AAAAAAA");
    // Back on one row, a plain erase does.
    EXPECT_EQ(std::get<LineEditor::Continue>(editor.feed(0x7F)).echo, "\b \b");
    // Filling the last cell leaves the wrap pending: that counts as wrapped.
    for (const char c : std::string_view("AZ")) (void)editor.feed(c);
    EXPECT_EQ(std::get<LineEditor::Continue>(editor.feed(0x7F)).echo, "\r\x1b[J> AAAAAAA");
    (void)editor.feed('Q');
    EXPECT_EQ(std::get<LineEditor::Line>(editor.feed('\r')).text, "AAAAAAAQ");

    LineEditor pasted("> ", 80);
    for (const char c : std::string_view("\x1b[200~ab\ncd\x1b[201~")) (void)pasted.feed(c);
    EXPECT_EQ(std::get<LineEditor::Continue>(pasted.feed(0x7F)).echo, "\r\x1b[1A\x1b[J> ab\r\nc");
    EXPECT_EQ(pasted.repaint(), "\r\x1b[J> ab\r\nc");
}

TEST(LineEditor, AnEscapeWithoutItsSequenceInTimeDropsNothingElse) {
    LineEditor editor;
    (void)editor.feed(0x1B);
    EXPECT_TRUE(editor.in_escape());
    editor.escape_timed_out();
    for (const char c : std::string_view("[A")) (void)editor.feed(c);
    EXPECT_FALSE(editor.in_escape());
    EXPECT_EQ(std::get<LineEditor::Line>(editor.feed('\r')).text, "[A");
}

}  // namespace
