// Building a failure record from a failed call, and its JSON line in both directions.
#include "diagnostics/failure_event.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "json/strict_reader.hpp"
#include "json/record_writer.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::diagnostics {
namespace {

// parse_failure_kind searches this table, so a kind left out here could still be written to a log
// line but would be refused when that line is read back.
constexpr std::array<FailureKind, 7> kKinds = {
    FailureKind::ValidationError, FailureKind::PermissionDenied, FailureKind::PermissionRequired,
    FailureKind::PermissionError, FailureKind::ToolNotFound,     FailureKind::ExecutionError,
    FailureKind::ExecutionPanic,
};

// Returns a view into `text`. A carriage return goes only when a line feed followed it:
// "cargo\r\nbuild" gives "cargo", while a lone trailing "\r" stays.
std::string_view first_line(std::string_view text) {
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return text;
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The words are views into `text`, which must outlive them. Stepping by decoded code point finds
// white space longer than one byte, and `start` is npos between words, so a run of spaces adds no
// empty word.
std::vector<std::string_view> white_space_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        const auto step = util::decode_utf8(text, pos);
        if (util::is_white_space(step.code_point)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += step.length;
    }
    // A word that runs to the end has no white space after it to close it, so it is added here.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// The whole name must match, with ASCII case ignored: "PowerShell" counts, "bash2" does not.
bool is_shell_tool(std::string_view name) {
    const std::string lower = util::ascii_lower(name);
    return lower == "bash" || lower == "shell" || lower == "powershell";
}

// The first word, or the first two for the tools whose subcommand says what ran.
std::string shell_command_summary(std::string_view command) {
    // Later lines never count, so "\nmake" has an empty first line and gives an empty summary, not
    // "make".
    const auto words = white_space_words(first_line(command));
    if (words.empty()) return {};
    // Compared with case, unlike the tool name: "Git status" is summarised as "Git", "git status"
    // as both words.
    static constexpr std::array<std::string_view, 5> kWithSubcommand = {"git", "npm", "pnpm", "yarn", "cargo"};
    const bool two = words.size() > 1 &&
                     std::find(kWithSubcommand.begin(), kWithSubcommand.end(), words[0]) != kWithSubcommand.end();
    // Joining with one space evens out the original gap: "git  status --short" becomes "git
    // status".
    return two ? fmt::format("{} {}", words[0], words[1]) : std::string(words[0]);
}

// The sanitised argument text: the command's first words, one string member,
// or the arguments' JSON with each of its strings sanitised before it is written.
std::string argument_text(const sanitize::RedactionRoots& roots, std::string_view tool_name, const nlohmann::json& arguments) {
    auto sanitize = [&](std::string_view text) { return sanitize::sanitize_text(text, roots); };
    if (is_shell_tool(tool_name) && arguments.is_object()) {
        auto command = arguments.find("command");
        // A command that is not a string falls through to the members below, so
        // {"command":5,"path":"src"} gives "src".
        if (command != arguments.end() && command->is_string())
            return sanitize(shell_command_summary(command->get_ref<const std::string&>()));
    }
    if (arguments.is_object()) {
        // The order is the priority, and a member of another type is passed over:
        // {"path":5,"query":"x"} gives "x".
        for (const char* key : {"file_path", "path", "pattern", "query", "url", "description"}) {
            auto value = arguments.find(key);
            if (value != arguments.end() && value->is_string()) return sanitize(value->get_ref<const std::string&>());
        }
    }
    // Sanitising has to come before the dump, because JSON escaping changes quotes and backslashes
    // and the rules would then see altered text.
    return json::dump(sanitize::sanitize_json(arguments, sanitize));
}

// The whole text must be the number. from_chars takes a leading minus but no plus, so one plus is
// removed by hand first.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // With its plus gone, "+-5" would otherwise be read as -5.
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `ec` reports a value outside 32 bits, such as 4294967296, and `end` stops short of the end
    // when characters follow the digits, as in "12a".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// `T` only sets the value type of the result, so the readers below share one wording for an absent
// member.
template <class T>
std::expected<T, std::string> missing(std::string_view key) {
    return std::unexpected(fmt::format("missing field `{}`", key));
}

// Returns a copy, so the result does not depend on the parsed object staying alive.
std::expected<std::string, std::string> string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return missing<std::string>(key);
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
}

// The test is on the stored number type, so -1 and 1.5 are refused rather than converted.
std::expected<std::uint64_t, std::string> unsigned_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return missing<std::uint64_t>(key);
    if (!it->is_number_unsigned())
        return std::unexpected(fmt::format("invalid value for `{}`: expected a non-negative integer", key));
    return it->get<std::uint64_t>();
}

}  // namespace

std::optional<std::int32_t> exit_code_from_error(std::string_view error) {
    constexpr std::string_view kSome = "exit code Some(";
    // This form goes first because "Command failed with exit code Some(127)" contains both
    // phrases, and the branch below would try to parse "Some(127)" and give nothing. Once the
    // phrase is found its result is final, even when it is nothing.
    if (std::size_t at = error.find(kSome); at != std::string_view::npos) {
        std::string_view rest = error.substr(at + kSome.size());
        // Without a closing bracket, find returns npos and substr takes the rest, so "exit code
        // Some(12" still gives 12.
        return parse_i32(rest.substr(0, rest.find(')')));
    }
    // The shell tools write the bare status.
    constexpr std::string_view kShell = "Command failed with exit code ";
    if (std::size_t at = error.find(kShell); at != std::string_view::npos) {
        std::string_view rest = error.substr(at + kShell.size());
        // The status ends at the first ASCII white space or the end of the text: "2\nstdout:"
        // gives 2. The word "None" is cut out the same way and then fails to parse.
        std::size_t end = 0;
        while (end < rest.size() && !util::is_ascii_space(rest[end])) ++end;
        return parse_i32(rest.substr(0, end));
    }
    return std::nullopt;
}

FailureSummaries summarize_failure_arguments(const sanitize::RedactionRoots& roots, std::string_view tool_name,
                                             const nlohmann::json& arguments, std::string_view error) {
    FailureSummaries out;
    // Cut after sanitising: a cut made first could leave half a path or key
    // that no longer matches its placeholder rule.
    out.argument_summary = sanitize::truncate_with_marker(argument_text(roots, tool_name, arguments), kSummaryLimit);
    out.error_summary = sanitize::truncate_with_marker(sanitize::sanitize_text(error, roots), kErrorSummaryLimit);
    // Read from the raw error, since the summary is cut at kErrorSummaryLimit and a status after
    // that point would be lost.
    out.exit_code = exit_code_from_error(error);
    return out;
}

// The parts are joined without escaping, so an argument summary such as "a:b" adds a colon of its
// own and the result can't be split back into its parts reliably.
std::string failure_signature(std::string_view tool_name, FailureKind kind, std::optional<std::int32_t> exit_code,
                              std::string_view argument_summary, std::string_view error_summary, std::size_t limit) {
    const std::string exit = exit_code ? fmt::format(":exit={}", *exit_code) : std::string();
    // Trimming comes before the cut so that outer white space does not use up `limit`: "  boom:
    // here \r\nmore" becomes "boom: here".
    const std::string line = sanitize::truncate_with_marker(util::trim_white_space(first_line(error_summary)), limit);
    return fmt::format("{}:{}{}:{}:{}", tool_name, executor::failure_kind_name(kind), exit, argument_summary, line);
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point time) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // A negative count cast to unsigned would wrap to a huge timestamp.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Raw values go in and only sanitised, cut texts are stored; the signature is then built from the
// stored fields, so it holds nothing they don't.
ToolFailureEvent ToolFailureEvent::create(const executor::ToolFailureEvent& failure, const sanitize::RedactionRoots& roots,
                                          std::chrono::system_clock::time_point now) {
    ToolFailureEvent event;
    // Gets the raw tool name, which is what the shell tool check has to match.
    auto summaries = summarize_failure_arguments(roots, failure.tool_name, failure.arguments, failure.error);
    // Names and ids come from the model or the session: they reach titles and drafts too.
    event.session_id = sanitize::truncate_with_marker(sanitize::sanitize_text(failure.session_id, roots), kSummaryLimit);
    event.tool_call_id = sanitize::truncate_with_marker(sanitize::sanitize_text(failure.tool_call_id, roots), kSummaryLimit);
    event.tool_name = sanitize::truncate_with_marker(sanitize::sanitize_text(failure.tool_name, roots), kSummaryLimit);
    event.turn_id = failure.turn_id;
    event.failure_kind = failure.kind;
    event.argument_summary = std::move(summaries.argument_summary);
    event.error_summary = std::move(summaries.error_summary);
    event.exit_code = summaries.exit_code;
    // Must follow the assignments above, because it reads the event's own fields. `summaries` has
    // been moved from by now.
    event.signature = failure_signature(event.tool_name, event.failure_kind, event.exit_code, event.argument_summary,
                                        event.error_summary);
    event.timestamp_unix_secs = unix_secs(now);
    return event;
}

// The match is exact, including case; an unknown name gives nothing.
std::optional<FailureKind> parse_failure_kind(std::string_view name) {
    for (FailureKind kind : kKinds)
        if (executor::failure_kind_name(kind) == name) return kind;
    return std::nullopt;
}

std::string failure_event_line(const ToolFailureEvent& e) {
    json::RecordWriter record;
    // The order of these calls is the member order in the line. A missing exit code is written as
    // null, so each line has the same ten members.
    record.field("timestamp_unix_secs", e.timestamp_unix_secs)
        .field("session_id", e.session_id)
        .field("turn_id", e.turn_id)
        .field("tool_call_id", e.tool_call_id)
        .field("tool_name", e.tool_name)
        .field("failure_kind", executor::failure_kind_name(e.failure_kind))
        .field("argument_summary", e.argument_summary)
        .field("error_summary", e.error_summary)
        .field("exit_code", e.exit_code ? nlohmann::json(*e.exit_code) : nlohmann::json(nullptr))
        .field("signature", e.signature);
    // Line feeds inside the texts are written as escapes, so this one is the only raw line feed
    // and a record stays on one line.
    return record.dump() + "\n";
}

std::expected<ToolFailureEvent, std::string> parse_failure_event_line(std::string_view line) {
    // Repeated keys must be caught while parsing, since the finished object holds one value per
    // key.
    auto parsed = json::parse_strict(line, {.reject_duplicate_keys = true});
    if (!parsed) return std::unexpected(parsed.error().to_string());
    const nlohmann::json& object = *parsed;
    if (!object.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));

    ToolFailureEvent e;
    // Members are checked in a fixed order, whatever their order in the line, and the first one
    // that fails gives the error.
    auto timestamp = unsigned_member(object, "timestamp_unix_secs");
    if (!timestamp) return std::unexpected(timestamp.error());
    e.timestamp_unix_secs = *timestamp;
    auto turn = unsigned_member(object, "turn_id");
    if (!turn) return std::unexpected(turn.error());
    e.turn_id = *turn;
    // Pairs each key with the field it fills, so the six text members share one check. The failure
    // kind is also text but needs translating, so it is read separately.
    for (auto [key, field] : {std::pair{"session_id", &e.session_id}, std::pair{"tool_call_id", &e.tool_call_id},
                              std::pair{"tool_name", &e.tool_name}, std::pair{"argument_summary", &e.argument_summary},
                              std::pair{"error_summary", &e.error_summary}, std::pair{"signature", &e.signature}}) {
        auto text = string_member(object, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto kind_text = string_member(object, "failure_kind");
    if (!kind_text) return std::unexpected(kind_text.error());
    auto kind = parse_failure_kind(*kind_text);
    if (!kind) return std::unexpected(fmt::format("unknown variant `{}` for `failure_kind`", *kind_text));
    e.failure_kind = *kind;
    // An absent member and a null both leave the field empty.
    if (auto code = object.find("exit_code"); code != object.end() && !code->is_null()) {
        // Unsigned and signed values are compared separately, so a value above the signed 64-bit
        // range is not converted before its check. is_number_integer is also true for unsigned
        // numbers, hence the exclusion. 2147483648 is refused, -2147483648 passes, and strings and
        // fractions fail both branches.
        const bool in_range =
            (code->is_number_unsigned() && code->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
            (code->is_number_integer() && !code->is_number_unsigned() &&
             code->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
             code->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
        if (!in_range) return std::unexpected(std::string("invalid value for `exit_code`: expected a 32-bit integer"));
        // The range check above makes this narrowing lossless.
        e.exit_code = static_cast<std::int32_t>(code->get<std::int64_t>());
    }
    return e;
}

}  // namespace orvik::diagnostics
