// Typed reading of configuration TOML on top of toml++.
#include "config/reader.hpp"

#include <fmt/format.h>

// toml++'s assertions off, as in the shared library Debian builds (compiled in here, they
// would be on): some fire on malformed input that the parser goes on to refuse.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "config/toml_guard.hpp"
#include "config/toml_text.hpp"

namespace orvik::config {

namespace {

// Parses TOML text and copies the known keys into a FileConfig, or returns one message that
// locates the first problem. parse_file_config screens the characters, lets toml++ build a tree
// and hands its root to a DocumentReader. There, section descends into a table through a member
// function pointer, and the small typed readers fill one optional field each. They all return true
// for an absent key and false after storing a message in error_, so && chains stop at the first
// bad value and read returns that message.
std::string_view kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "value";
    }
}

// An empty parent means the top level, which avoids a leading dot. Each key goes through toml_key,
// so the key a.b under env shows as env."a.b" and can't be mistaken for two levels.
std::string join_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? toml_key(key) : parent + "." + toml_key(key);
}

// Walks the document in declaration order; the first bad value stops it and
// leaves its message in error_.
class DocumentReader {
public:
    std::expected<FileConfig, std::string> read(const toml::table& root) {
        FileConfig config;
        // The order here, not the order in the text, picks the reported error: with a bad tui
        // value above a bad agent value, the agent one is named. The member pointer passed last
        // must take the same section type as the field before it.
        bool ok = section(root, "agent", "", "struct AgentSection", config.agent, &DocumentReader::agent) &&
                  section(root, "approval", "", "struct ApprovalSection", config.approval, &DocumentReader::approval) &&
                  section(root, "billing", "", "struct BillingSection", config.billing, &DocumentReader::billing) &&
                  section(root, "diagnostics", "", "struct DiagnosticsSection", config.diagnostics,
                          &DocumentReader::diagnostics) &&
                  section(root, "tui", "", "struct TuiSection", config.tui, &DocumentReader::tui) &&
                  string_map(root, "env", "", config.env) && boolean(root, "auto_mode", "", config.auto_mode);
        // On failure the partly filled config is dropped, so a caller gets a complete result or a
        // message.
        if (!ok) return std::unexpected(error_);
        return config;
    }

private:
    // Returns false in every case so that callers can write return fail(...) and break the &&
    // chain. The position is that of the value, not of the key: agent = "x" is reported at column
    // 9.
    bool fail(const toml::node& node, const std::string& path, std::string_view problem) {
        const auto& at = node.source().begin;
        error_ = fmt::format("key {} at line {}, column {}: {}", path, at.line, at.column, problem);
        return false;
    }

    bool wrong_type(const toml::node& node, const std::string& path, std::string_view expected) {
        return fail(node, path, fmt::format("invalid type: {}, expected {}", kind_name(node), expected));
    }

    // A reader for the fields of section type S; it gets the table, the table's dotted path for
    // messages, and the struct to fill.
    template <class S>
    using Fields = bool (DocumentReader::*)(const toml::table&, const std::string&, S&);

    template <class S>
    bool section(const toml::table& parent, std::string_view key, const std::string& parent_path,
                 std::string_view record, std::optional<S>& out, Fields<S> fields) {
        const toml::node* node = parent.get(key);
        // Absence is success and leaves out disengaged, which keeps a missing section distinct
        // from an empty one.
        if (!node) return true;
        std::string path = join_path(parent_path, key);
        const toml::table* table = node->as_table();
        if (!table) return wrong_type(*node, path, record);
        // The fields go into a local value that is moved to out after all of them were read. An
        // empty table therefore gives an engaged section whose fields are unset, and a failed one
        // leaves out untouched.
        S value;
        if (!(this->*fields)(*table, path, value)) return false;
        out = std::move(value);
        return true;
    }

    bool string(const toml::table& t, std::string_view key, const std::string& parent, std::optional<std::string>& out) {
        const toml::node* node = t.get(key);
        if (!node) return true;
        const auto* s = node->as_string();
        // The path is built here, on failure, since a good value has no use for it.
        if (!s) return wrong_type(*node, join_path(parent, key), "a string");
        out = s->get();
        return true;
    }

    bool boolean(const toml::table& t, std::string_view key, const std::string& parent, std::optional<bool>& out) {
        const toml::node* node = t.get(key);
        if (!node) return true;
        const auto* b = node->as_boolean();
        if (!b) return wrong_type(*node, join_path(parent, key), "a boolean");
        out = b->get();
        return true;
    }

    bool count(const toml::table& t, std::string_view key, const std::string& parent, std::optional<std::uint64_t>& out) {
        const toml::node* node = t.get(key);
        if (!node) return true;
        std::string path = join_path(parent, key);
        const auto* i = node->as_integer();
        if (!i) return wrong_type(*node, path, "a non-negative integer (u64)");
        // The sign must be checked before the cast, which would turn -1 into 18446744073709551615.
        // TOML integers arrive as signed 64-bit values, so the largest count that can be read is
        // 9223372036854775807.
        if (i->get() < 0)
            return fail(*node, path, fmt::format("invalid value: integer {}, expected a non-negative integer (u64)", i->get()));
        out = static_cast<std::uint64_t>(i->get());
        return true;
    }

    bool price(const toml::table& t, std::string_view key, const std::string& parent, std::optional<double>& out) {
        const toml::node* node = t.get(key);
        if (!node) return true;
        // A price written without a decimal point is a TOML integer; it is accepted too, so 1
        // reads as 1.0.
        if (const auto* f = node->as_floating_point()) out = f->get();
        else if (const auto* i = node->as_integer()) out = static_cast<double>(i->get());
        else return wrong_type(*node, join_path(parent, key), "a number (f64)");
        return true;
    }

    template <class E, std::size_t N>
    bool enumeration(const toml::table& t, std::string_view key, const std::string& parent, std::optional<E>& out,
                     const E (&values)[N]) {
        std::optional<std::string> text;
        // False means the value was not a string and error_ is already set; true with an empty
        // text means the key is absent.
        if (!string(t, key, parent, text)) return false;
        if (!text) return true;
        for (E v : values) {
            // The match is exact, with no case folding: "Compact" is refused although "compact" is
            // known.
            if (*text == to_string(v)) {
                out = v;
                return true;
            }
        }
        std::string accepted;
        for (std::size_t i = 0; i < N; ++i) {
            // Puts " or " before the last name and commas between the others: three values give
            // "compact", "default" or "spacious", two give "bash" or "powershell".
            accepted += i == 0 ? "" : (i + 1 == N ? " or " : ", ");
            accepted += fmt::format("\"{}\"", to_string(values[i]));
        }
        // The dereference holds because string() has just read a value under this key.
        return fail(*t.get(key), join_path(parent, key),
                    fmt::format("unknown variant {}, expected {}", toml_basic_string(*text), accepted));
    }

    bool string_map(const toml::table& t, std::string_view key, const std::string& parent,
                    std::optional<std::map<std::string, std::string>>& out) {
        const toml::node* node = t.get(key);
        if (!node) return true;
        std::string path = join_path(parent, key);
        const toml::table* table = node->as_table();
        if (!table) return wrong_type(*node, path, "a table of strings");
        // Filled locally, so one entry of the wrong type leaves out unset instead of half full. An
        // empty table still gives an engaged, empty map.
        std::map<std::string, std::string> map;
        for (auto&& [name, value] : *table) {
            const auto* s = value.as_string();
            // The message points at the entry, not the table: a number under A in env is reported
            // as env.A.
            if (!s) return wrong_type(value, join_path(path, name.str()), "a string");
            map.emplace(std::string(name.str()), s->get());
        }
        out = std::move(map);
        return true;
    }

    bool models(const toml::table& t, const std::string& path, ModelsSection& s) {
        return string(t, "thinking", path, s.thinking) && string(t, "fast", path, s.fast);
    }

    bool agent(const toml::table& t, const std::string& path, AgentSection& s) {
        // These are the accepted values and also their order in the error message; a new shell
        // must be added here to be readable.
        static constexpr DefaultShell kShells[] = {DefaultShell::Bash, DefaultShell::PowerShell};
        return string(t, "model", path, s.model) && string(t, "provider", path, s.provider) &&
               count(t, "max_iterations", path, s.max_iterations) &&
               section(t, "models", path, "struct ModelsSection", s.models, &DocumentReader::models) &&
               enumeration(t, "default_shell", path, s.default_shell, kShells) &&
               count(t, "sandbox_data_limit_mb", path, s.sandbox_data_limit_mb) &&
               count(t, "browser_session_limit", path, s.browser_session_limit) &&
               count(t, "provider_wait_limit_secs", path, s.provider_wait_limit_secs);
    }

    bool approval(const toml::table& t, const std::string& path, ApprovalSection& s) {
        return string(t, "default_policy", path, s.default_policy) && string_map(t, "policies", path, s.policies);
    }

    bool pricing(const toml::table& t, const std::string& path, BillingModelPricing& p) {
        return price(t, "input_cache_hit_per_million", path, p.input_cache_hit_per_million) &&
               price(t, "input_cache_miss_per_million", path, p.input_cache_miss_per_million) &&
               price(t, "output_per_million", path, p.output_per_million);
    }

    bool billing(const toml::table& t, const std::string& path, BillingSection& s) {
        const toml::node* node = t.get("models");
        // A billing section without models is valid and leaves s.models unset.
        if (!node) return true;
        std::string models_path = join_path(path, "models");
        const toml::table* table = node->as_table();
        if (!table) return wrong_type(*node, models_path, "a table of struct BillingModelPricing");
        std::map<std::string, BillingModelPricing> models;
        // The keys are free model names, so the entries are walked here instead of being looked up
        // by section with a fixed key.
        for (auto&& [name, value] : *table) {
            std::string entry_path = join_path(models_path, name.str());
            const toml::table* entry = value.as_table();
            if (!entry) return wrong_type(value, entry_path, "struct BillingModelPricing");
            // Starts with all prices unset; those not given in the entry stay that way rather than
            // becoming zero.
            BillingModelPricing p;
            if (!pricing(*entry, entry_path, p)) return false;
            models.emplace(std::string(name.str()), p);
        }
        s.models = std::move(models);
        return true;
    }

    bool github(const toml::table& t, const std::string& path, DiagnosticsGithubSection& s) {
        return boolean(t, "enabled", path, s.enabled) && string(t, "repository", path, s.repository) &&
               count(t, "interval_hours", path, s.interval_hours) &&
               count(t, "min_occurrences", path, s.min_occurrences);
    }

    bool diagnostics(const toml::table& t, const std::string& path, DiagnosticsSection& s) {
        return boolean(t, "enabled", path, s.enabled) && count(t, "retention_days", path, s.retention_days) &&
               section(t, "github", path, "struct DiagnosticsGithubSection", s.github, &DocumentReader::github);
    }

    bool tui(const toml::table& t, const std::string& path, TuiSection& s) {
        static constexpr TuiDensity kDensities[] = {TuiDensity::Compact, TuiDensity::Default, TuiDensity::Spacious};
        return enumeration(t, "density", path, s.density, kDensities);
    }

    // Set by fail alone and read just after a reader returned false, so it needs no reset between
    // fields.
    std::string error_;
};

}  // namespace

std::expected<FileConfig, std::string> parse_file_config(std::string_view toml_text) {
    // Must run before toml::parse, so that text with such a character is refused without reaching
    // the parser. The message has the same form as a syntax error.
    if (auto unsafe = find_unsafe_toml_character(toml_text)) {
        return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", unsafe->line, unsafe->column,
                                           unsafe->description));
    }
    toml::table root;
    // toml::parse reports bad syntax by throwing; the exception is turned into the error value
    // here so that callers handle one kind of failure.
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column,
                                           e.description()));
    }
    // A fresh reader for each call, so no message carries over from an earlier text.
    return DocumentReader{}.read(root);
}

}  // namespace orvik::config
