// The PowerShell command analysis on arbitrary text: a verdict for every input, the same one each time, and
// an allow only when every command split from the text is a plain read-only cmdlet.
#include <string>
#include <string_view>
#include <variant>

#include "bash_security/powershell.hpp"
#include "bash_security/prefix.hpp"
#include "fuzz_check.hpp"

namespace bs = orvik::bash_security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view command(reinterpret_cast<const char*>(data), size);
    const auto verdict = bs::classify_powershell_command(command);
    FUZZ_CHECK(bs::classify_powershell_command(command) == verdict);
    if (verdict) FUZZ_CHECK(!verdict->empty());

    const auto parsed = bs::parse_powershell_checked(command);
    if (!parsed.commands) FUZZ_CHECK(!parsed.commands.error().empty());
    const auto prefix = bs::powershell_rule_prefix(command);
    FUZZ_CHECK(bs::powershell_rule_prefix(command) == prefix);
    if (const auto* known = std::get_if<bs::CommandPrefix::Known>(&prefix.kind)) FUZZ_CHECK(!known->text.empty());

    // A removal on the first line keeps the whole text asking, whatever follows it.
    FUZZ_CHECK(bs::classify_powershell_command("Remove-Item y\n" + std::string(command)).has_value());

    if (!verdict) {
        FUZZ_CHECK(parsed.commands && !parsed.refusal);
        for (const auto& cmd : *parsed.commands) {
            FUZZ_CHECK(!cmd.dynamic);
            FUZZ_CHECK(bs::is_read_only_cmdlet(cmd));
        }
    }
    return 0;
}
