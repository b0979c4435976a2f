// The line editor's key decoding: any byte sequence keeps the buffer and every line valid UTF-8.
#include <variant>

#include "fuzz_check.hpp"
#include "platform/line_editor.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvik::platform::LineEditor editor;
    for (std::size_t i = 0; i < size; ++i) {
        auto step = editor.feed(data[i]);
        if (auto* line = std::get_if<orvik::platform::LineEditor::Line>(&step)) {
            FUZZ_CHECK(orvik::util::is_valid_utf8(line->text));
            editor = orvik::platform::LineEditor();
        } else if (std::holds_alternative<orvik::platform::LineEditor::EndOfInput>(step)) {
            editor = orvik::platform::LineEditor();
        }
        FUZZ_CHECK(orvik::util::is_valid_utf8(editor.buffer()));
    }
    return 0;
}
