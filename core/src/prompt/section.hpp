// A named block of the system prompt, and the fixed-text section.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvik::prompt {

// What a section's render receives; no section reads anything from it yet.
struct RenderContext {};

// One block of the system prompt. Sections are immutable after construction
// and shared between threads; render blocks the caller until the text is
// ready and never fails: a section with nothing to say yields "".
class PromptSection {
public:
    virtual ~PromptSection() = default;
    // The cache key and the name in the prompt statistics; unique in an assembly.
    virtual std::string name() const = 0;
    // True when the text must be produced afresh at every render, never cached.
    virtual bool is_dynamic() const { return false; }
    virtual std::string render(const RenderContext& context) const = 0;
};

using PromptSectionPtr = std::unique_ptr<PromptSection>;

// A section with a fixed name and text: project instructions, git status, plugin sections.
class TextSection final : public PromptSection {
public:
    TextSection(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
    std::string name() const override { return name_; }
    std::string render(const RenderContext&) const override { return text_; }

private:
    std::string name_;
    std::string text_;
};

}  // namespace orvik::prompt
