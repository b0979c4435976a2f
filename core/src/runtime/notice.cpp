// The fixed texts of runtime notices.
#include "runtime/notice.hpp"

#include <fmt/format.h>

#include "tool/harness_tags.hpp"

namespace orvik::runtime {
namespace {

std::string inner(const notice::Compacted& n) {
    return fmt::format("Prior messages were compacted (reason: {}). Some context may have been summarized.", n.reason);
}
std::string inner(const notice::HookIntercepted& n) {
    return fmt::format("A hook intercepted this turn during the {} phase ({}). Treat hook output as user feedback.",
                       n.phase, n.detail);
}
std::string inner(const notice::ToolReported& n) { return fmt::format("Tool `{}` reported: {}", n.tool, n.text); }
std::string inner(const notice::MemoryContext& n) { return n.text; }
std::string inner(const notice::SkillContext& n) { return n.text; }

}  // namespace

std::string render_system_reminder(const SystemNotice& notice) {
    // Reasons, hook output, tool reports, memories and skills come from outside:
    // none of it may close this reminder or open one of its own.
    return fmt::format("<system-reminder>\n{}\n</system-reminder>",
                       tool::defuse_harness_tags(std::visit([](const auto& n) { return inner(n); }, notice)));
}

}  // namespace orvik::runtime
