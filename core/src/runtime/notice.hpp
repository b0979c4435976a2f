// Runtime notices to the model and the system-reminder text they are sent as.
#pragma once

#include <string>
#include <variant>

namespace orvik::runtime {

namespace notice {
struct Compacted {
    std::string reason;
};
struct HookIntercepted {
    std::string phase;
    std::string detail;
};
struct ToolReported {
    std::string tool;
    std::string text;
};
struct MemoryContext {
    std::string text;
};
struct SkillContext {
    std::string text;
};
}  // namespace notice

using SystemNotice = std::variant<notice::Compacted, notice::HookIntercepted, notice::ToolReported,
                                  notice::MemoryContext, notice::SkillContext>;

// The notice's text inside "<system-reminder>\n...\n</system-reminder>".
std::string render_system_reminder(const SystemNotice& notice);

}  // namespace orvik::runtime
