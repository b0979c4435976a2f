// The lines of one indexed file in one buffer: one allocation per file instead of one per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::code_index {

// Lines are stored back to back, each followed by a line feed, so a search
// can scan the whole buffer at once; `ends` marks where each line stops.
class LineStore {
public:
    void push_back(std::string_view line) {
        text_.append(line);
        ends_.push_back(text_.size());
        text_.push_back('\n');
    }
    // Appends to the line being built by the reader; finish_line() ends it.
    std::string& raw() { return text_; }
    void finish_line() {
        ends_.push_back(text_.size());
        text_.push_back('\n');
    }

    // Empties the store but keeps its memory, for readers that reuse one store.
    void clear() {
        text_.clear();
        ends_.clear();
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::size_t begin_of(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1] + 1; }
    std::size_t end_of(std::size_t i) const { return ends_[i]; }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(text_).substr(begin_of(i), end_of(i) - begin_of(i));
    }
    const std::string& text() const { return text_; }
    const std::vector<std::size_t>& ends() const { return ends_; }

    std::vector<std::string> to_vector() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
        return out;
    }

private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

}  // namespace orvik::code_index
