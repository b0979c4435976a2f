// File spellings of the configuration's enumerations.
#include "config/file_config.hpp"

namespace orvik::config {

// Gives each shell and density enumerator its lower-case spelling in the configuration file; the
// returned views point at string literals, so they stay valid throughout the run.
std::string_view to_string(DefaultShell shell) {
    return shell == DefaultShell::Bash ? "bash" : "powershell";
}

std::string_view to_string(TuiDensity density) {
    switch (density) {
        case TuiDensity::Compact: return "compact";
        case TuiDensity::Default: return "default";
        case TuiDensity::Spacious: return "spacious";
    }
    return "default";
}

}  // namespace orvik::config
