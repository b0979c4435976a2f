// The allow-list for text that leaves the machine or is kept for later: words that cannot hold a secret pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::sanitize {

// A text whose words outside the gate were replaced, and how many were.
struct GatedText {
    std::string text;
    std::size_t withheld = 0;
};

// Whether one part (no blanks, no '=', ':', '/', ',' or brackets) may pass:
// letters only; an identifier whose pieces (split at '_', '-', '.' and
// "::" and changes from small to capital letters) are letters only
// ("ModuleNotFoundError", "calc_add", "main.cpp"); a number of up to 6
// digits; a version ("1.2.3", "v18.17.0"); an error code of up to 3 letters
// and 5 digits ("E0425", "TS2304"); punctuation around any of these. Our
// placeholders pass as they are made of such parts.
bool passes_word_gate(std::string_view part);

// The text split at blanks, then at '=', ':', '/', ',' and brackets, each
// part that fails passes_word_gate replaced by "<text of N characters>" (N
// its characters, the punctuation around it kept). Blanks and separators
// stay as they were. Cannot fail.
GatedText gate_words(std::string_view text);

// Whether a text to be learned holds a value that could be a secret by where
// it stands: beside a word that says secret ("password X", "requirepass X",
// "token=X"), after a secret-taking option ("--password X", "-p X" of a
// login, connect or auth subcommand or of a program whose short options take
// one), and that value fails the gate. Such a text is not learned.
bool holds_ungated_secret_value(std::string_view text);

}  // namespace orvik::sanitize
