// Reading and writing reported-state.json.
#include "diagnostics/report_state.hpp"

#include <fmt/format.h>

#include "json/strict_reader.hpp"
#include "json/writer.hpp"
#include "sanitize/sanitize.hpp"
#include "util/owned_dir.hpp"

namespace orvik::diagnostics {
namespace {

// Far above any real state; a larger file is not ours.
constexpr std::uint64_t kStateLimit = 64ull * 1024 * 1024;

// Used for messages only. The file itself is opened by name relative to the folder's handle.
std::string state_path(const DiagnosticsPaths& paths) { return (paths.dir / kReportStateName).string(); }

}  // namespace

std::string report_state_text(const ReportState& state) {
    // The general path below would leave an empty line between the braces when there are no
    // members.
    if (state.empty()) return "{\n  \"signatures\": {}\n}";
    std::string text = "{\n  \"signatures\": {\n";
    bool first = true;
    for (const auto& [signature, time] : state) {
        if (!first) text += ",\n";
        first = false;
        // The signature goes through the JSON writer because it may hold quotes or backslashes.
        // The map's order makes equal states give equal text.
        text += fmt::format("    {}: {}", json::dump(nlohmann::json(signature)), time);
    }
    text += "\n  }\n}";
    return text;
}

std::expected<ReportState, std::string> parse_report_state(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    if (!parsed->is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
    auto signatures = parsed->find("signatures");
    // Other members of the object are ignored, and a later save does not write them back.
    if (signatures == parsed->end()) return std::unexpected(std::string("missing field `signatures`"));
    if (!signatures->is_object()) return std::unexpected(std::string("invalid type for `signatures`: expected a map"));
    ReportState state;
    for (const auto& [signature, time] : signatures->items()) {
        // One bad time, such as -1 or 1.5, rejects the whole file; no partial state is returned.
        if (!time.is_number_unsigned())
            return std::unexpected(fmt::format("invalid value for `{}`: expected a non-negative integer", signature));
        state[signature] = time.get<std::uint64_t>();
    }
    return state;
}

std::string sanitized_signature(std::string_view signature) {
    sanitize::RedactionRoots roots;
    // Only secrets are set here. The project root and home stay empty, so a key does not depend on
    // the folder the program runs in.
    roots.secrets = sanitize::known_secrets();
    std::string out = sanitize::sanitize_text(signature, roots);
    // A placeholder one rule leaves can make the next one's context: run to a fixed point.
    for (int round = 0; round < 3; ++round) {
        // At most three rounds follow the first pass. A text that is already stable costs one
        // extra pass and ends at the comparison.
        std::string again = sanitize::sanitize_text(out, roots);
        if (again == out) break;
        out = std::move(again);
    }
    return out;
}

std::expected<ReportState, DiagnosticsError> load_report_state(const DiagnosticsPaths& paths) {
    auto read_error = [&](std::string cause) {
        return std::unexpected(
            DiagnosticsError{fmt::format("failed to read diagnostics report state: {}", state_path(paths)), cause});
    };
    auto dir = paths.open_existing_dir();
    if (!dir) return read_error(dir.error());
    // No folder yet means nothing was ever filed, which is an empty state and not an error. The
    // same holds for a missing file below.
    if (!*dir) return ReportState{};
    auto bytes = util::read_regular_file_at((*dir)->get(), kReportStateName, kStateLimit);
    if (!bytes) return read_error(bytes.error());
    if (!*bytes) return ReportState{};
    // A damaged file is an error and does not count as empty, since with an empty state every
    // signature would be due again.
    auto state = parse_report_state(**bytes);
    if (!state)
        return std::unexpected(DiagnosticsError{
            fmt::format("failed to parse diagnostics report state: {}", state_path(paths)), state.error()});
    // Signatures written by an older sanitiser are keyed again as this one
    // writes them, keeping their times (the later one where two meet), and the
    // file is rewritten at once so no secret of an old key stays on disk.
    ReportState keyed;
    for (const auto& [signature, time] : *state) {
        // Two old keys may become one. With times 100 and 250 the entry keeps 250, so the merge
        // cannot make a signature due earlier than its latest filing allows.
        auto [it, fresh] = keyed.try_emplace(sanitized_signature(signature), time);
        if (!fresh) it->second = std::max(it->second, time);
    }
    // The file is written only when a key changed. If that write fails, the load fails too,
    // although the state was read.
    if (keyed != *state)
        if (auto saved = save_report_state(keyed, paths); !saved) return std::unexpected(saved.error());
    return keyed;
}

std::expected<void, DiagnosticsError> save_report_state(const ReportState& state, const DiagnosticsPaths& paths) {
    auto dir = paths.open_dir(true);
    if (!dir)
        return std::unexpected(DiagnosticsError{
            fmt::format("failed to create diagnostics state directory: {}", paths.dir.string()), dir.error()});
    if (auto written = util::write_file_atomically_at(dir->get(), kReportStateName, report_state_text(state)); !written)
        return std::unexpected(DiagnosticsError{
            fmt::format("failed to write diagnostics report state: {}", state_path(paths)), written.error()});
    return {};
}

bool is_signature_due(const ReportState& state, std::string_view signature, std::uint64_t now, std::uint64_t interval) {
    auto it = state.find(sanitized_signature(signature));
    if (it == state.end()) return true;
    // The times are unsigned: with now 50 and a stored 80, plain subtraction would wrap to a huge
    // number and make the signature due at once.
    const std::uint64_t elapsed = now > it->second ? now - it->second : 0;
    // With a stored time of 100 and an interval of 60, the signature is due at 160 but not at 159.
    // An interval of 0 makes it due at any time.
    return elapsed >= interval;
}

// Changes the state in memory only; it reaches the disk through save_report_state. An existing
// time is replaced even by an earlier one. The key is made as in is_signature_due, so the two
// agree.
void record_reported_signature(ReportState& state, const std::string& signature, std::uint64_t time) {
    state[sanitized_signature(signature)] = time;
}

}  // namespace orvik::diagnostics
