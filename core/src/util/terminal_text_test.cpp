// The control filter for terminal text: what passes, what is escaped, pieces split inside a C1 control.
#include "util/terminal_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each case runs its pieces in order through one filter and appends finish(). In
// c1_csi_split_between_pieces the first piece shows "a" and holds C2; the next completes C2 9B,
// which is U+009B and is escaped. Literals such as "\x9b" "b" are split because a hex escape takes
// every hex digit that follows it.
TEST(TerminalText, EscapesWhatATerminalWouldActOn) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {"text_and_layout_pass", {"a\tb\r\nc \xe6\x97\xa5 \xc3\xa9 \xc2\xa0."}, "a\tb\r\nc \xe6\x97\xa5 \xc3\xa9 \xc2\xa0."},
        {"clear_screen", {"x\x1b[2Jy"}, "x\\x1b[2Jy"},
        {"window_title_and_bell", {"\x1b]0;owned\x07"}, "\\x1b]0;owned\\x07"},
        {"clipboard_write", {"\x1b]52;c;cm0gLXJmIH4=\x1b\\"}, "\\x1b]52;c;cm0gLXJmIH4=\\x1b\\"},
        {"backspace_and_del", {"ab\b\x7f"}, "ab\\x08\\x7f"},
        {"c1_csi", {"\xc2\x9b" "2J"}, "\\u009b2J"},
        {"c1_csi_split_between_pieces", {"a\xc2", "\x9b" "b"}, "a\\u009bb"},
        {"nbsp_split_between_pieces", {"a\xc2", "\xa0"}, "a\xc2\xa0"},
        {"lone_lead_at_the_end", {"a\xc2"}, "a\xc2"},
        {"bidi_override_would_reorder_a_command", {"ls \xe2\x80\xae; rm -rf ~"}, "ls \\u202e; rm -rf ~"},
        {"bidi_isolate_split_between_pieces", {"a\xe2", "\x81", "\xa6" "b"}, "a\\u2066b"},
        {"right_to_left_mark_in_hebrew_stays", {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f!"},
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f!"},
        {"other_three_byte_split_between_pieces", {"\xe6\x97", "\xa5"}, "\xe6\x97\xa5"},
        {"invalid_bytes_pass_as_they_came", {"\xff\xe2(x"}, "\xff\xe2(x"},
    };
    for (const auto& c : cases) {
        // A fresh filter for each case, as bytes held from one would otherwise lead into the next.
        orvik::util::TerminalText filter;
        std::string shown;
        for (const auto& piece : c.pieces) shown += filter.filter(piece);
        // The case lone_lead_at_the_end needs this call: filter returns "a" and keeps C2, which
        // only finish hands back.
        shown += filter.finish();
        EXPECT_EQ(shown, c.shown) << c.name;
    }
    EXPECT_EQ(orvik::util::terminal_text("\x1b[8mhidden"), "\\x1b[8mhidden");
}

}  // namespace
