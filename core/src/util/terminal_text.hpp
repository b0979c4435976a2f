// Text from outside (a model, a server, a peer) on its way to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace orvik::util {

// Writes the control characters a terminal would act on as visible escapes:
// C0 controls other than tab, line feed and carriage return become "\x1b" and
// the like, DEL "\x7f", the C1 controls (U+0080..U+009F) and the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069)
// "\u009b", "\u202e" and the like;
// everything else passes unchanged. So a reply cannot move the cursor, hide or
// reorder what follows it, retitle the window or set the clipboard. Text
// arriving in pieces goes through one filter, so a character split between
// two pieces is still judged whole.
class TerminalText {
public:
    std::string filter(std::string_view piece);
    // What the last piece left open (the start of a character), as it came.
    std::string finish();

private:
    std::string held_;  // the start of a character the last piece cut short
};

// One whole text through a fresh filter.
std::string terminal_text(std::string_view text);

}  // namespace orvik::util
