// Configuration writer: FileConfig -> ordered document tree -> TOML text.
#include "config/writer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "config/toml_text.hpp"
#include "util/utf8.hpp"

namespace orvik::config {

namespace {

// A configuration is turned into text in two passes: build_tree copies the fields that are set
// into an ordered tree of tables, and Renderer walks that tree and appends TOML to one string.
// Unset fields never enter the tree, so they leave no trace in the output. Within each table the
// plain values are printed before the subtables, because in TOML a value belongs to the last
// header above it. The first invalid string or oversized number ends the walk, and the caller gets
// the message instead of partial text.
struct Table;
using Scalar = std::variant<std::string, std::uint64_t, double, bool>;

// A subtable is held by pointer because Table is still incomplete here, and so that its address
// stays the same when the entries vector grows.
struct Entry {
    std::string key;
    std::variant<Scalar, std::unique_ptr<Table>> value;
};

// Entries keep the order in which they were added.
struct Table {
    std::vector<Entry> entries;

    // Appends without looking for an existing key, so callers must add each name once per table;
    // TOML refuses duplicates.
    void put(std::string key, Scalar value) { entries.push_back({std::move(key), std::move(value)}); }
    template <class T>
    void put(std::string key, const std::optional<T>& value) {
        if (value) put(std::move(key), Scalar(*value));
    }
    // The returned reference stays valid while more entries are added to the parent, which
    // build_tree relies on when it goes on filling a table after opening a subtable.
    Table& sub(std::string key) {
        entries.push_back({std::move(key), std::make_unique<Table>()});
        return *std::get<std::unique_ptr<Table>>(entries.back().value);
    }
};

// An unset map adds nothing, while a set but empty one adds an empty table that is still printed
// as a header. Names come out in the map's sorted order.
void put_string_map(Table& parent, std::string key, const std::optional<std::map<std::string, std::string>>& map) {
    if (!map) return;
    Table& t = parent.sub(std::move(key));
    for (const auto& [name, value] : *map) t.put(name, Scalar(value));
}

// The order of calls here sets the order in the file, except that plain values move ahead of
// subtables. A section that is set but has no values still gets its table, so it is present again
// after reloading.
Table build_tree(const FileConfig& c) {
    Table root;
    if (c.agent) {
        Table& t = root.sub("agent");
        t.put("model", c.agent->model);
        t.put("provider", c.agent->provider);
        t.put("max_iterations", c.agent->max_iterations);
        if (c.agent->models) {
            Table& m = t.sub("models");
            m.put("thinking", c.agent->models->thinking);
            m.put("fast", c.agent->models->fast);
        }
        // Added after the models subtable, yet printed under [agent] before the [agent.models]
        // header.
        if (c.agent->default_shell) t.put("default_shell", Scalar(std::string(to_string(*c.agent->default_shell))));
        t.put("sandbox_data_limit_mb", c.agent->sandbox_data_limit_mb);
        t.put("browser_session_limit", c.agent->browser_session_limit);
        t.put("provider_wait_limit_secs", c.agent->provider_wait_limit_secs);
    }
    if (c.approval) {
        Table& t = root.sub("approval");
        t.put("default_policy", c.approval->default_policy);
        put_string_map(t, "policies", c.approval->policies);
    }
    if (c.billing) {
        Table& t = root.sub("billing");
        if (c.billing->models) {
            Table& models = t.sub("models");
            for (const auto& [name, p] : *c.billing->models) {
                // The model name is a key of its own: a name like "a.b" ends up as
                // [billing.models."a.b"], not as two nested tables.
                Table& m = models.sub(name);
                m.put("input_cache_hit_per_million", p.input_cache_hit_per_million);
                m.put("input_cache_miss_per_million", p.input_cache_miss_per_million);
                m.put("output_per_million", p.output_per_million);
            }
        }
    }
    if (c.diagnostics) {
        Table& t = root.sub("diagnostics");
        t.put("enabled", c.diagnostics->enabled);
        t.put("retention_days", c.diagnostics->retention_days);
        if (const auto& g = c.diagnostics->github) {
            Table& gt = t.sub("github");
            gt.put("enabled", g->enabled);
            gt.put("repository", g->repository);
            gt.put("interval_hours", g->interval_hours);
            gt.put("min_occurrences", g->min_occurrences);
        }
    }
    if (c.tui) {
        Table& t = root.sub("tui");
        if (c.tui->density) t.put("density", Scalar(std::string(to_string(*c.tui->density))));
    }
    put_string_map(root, "env", c.env);
    // Although added last, this top-level value is printed first, before any header.
    root.put("auto_mode", c.auto_mode);
    return root;
}

// Our TOML reader refuses numbers longer than this many characters.
constexpr std::size_t kMaxNumberLength = 126;

// Shortest text that reads back to the same double, in plain decimal form.
// Only magnitudes whose decimal form would be too long for the reader (beyond
// about 1e125 or below 1e-120) fall back to exponent form, so the file stays readable.
std::string format_float(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Large enough for any finite double in fixed form: the longest, near the smallest magnitudes,
    // stay under 330 characters.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string text(buf, ec == std::errc{} ? end : buf);
    // A whole number such as 3.0 is formatted as "3", which TOML would read as an integer; the
    // suffix makes it "3.0".
    if (text.find('.') == std::string::npos) text += ".0";
    if (text.size() <= kMaxNumberLength) return text;
    // For 1e300 the fixed form has 303 characters with its ".0", so "1e+300" is written. The
    // exponent alone marks it as a float, so no point is needed.
    auto [sci_end, sci_ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return std::string(buf, sci_ec == std::errc{} ? sci_end : buf);
}

class Renderer {
public:
    std::expected<std::string, std::string> render(const Table& root) {
        // Top-level values have to come before every header, or they would become part of the
        // table above them.
        if (!values(root, "")) return std::unexpected(error_);
        for (const Entry& e : root.entries) {
            if (const auto* sub = std::get_if<std::unique_ptr<Table>>(&e.value)) {
                if (!valid_key(e.key, "") || !table(**sub, toml_key(e.key))) return std::unexpected(error_);
            }
        }
        return std::move(out_);
    }

private:
    bool table(const Table& t, const std::string& header) {
        // An empty table counts as needing its header, as nothing else would record it. A table
        // holding only subtables gets none, because a header like [billing.models.x] already
        // implies its parents.
        bool has_plain = t.entries.empty();
        for (const Entry& e : t.entries) has_plain = has_plain || std::holds_alternative<Scalar>(e.value);
        if (has_plain) {
            // The blank line separates blocks, so the first one in the file goes without it.
            if (!out_.empty()) out_ += '\n';
            out_ += "[" + header + "]\n";
            if (!values(t, header)) return false;
        }
        for (const Entry& e : t.entries) {
            if (const auto* sub = std::get_if<std::unique_ptr<Table>>(&e.value)) {
                if (!valid_key(e.key, header) || !table(**sub, header + "." + toml_key(e.key))) return false;
            }
        }
        return true;
    }

    // TOML text is UTF-8 through and through; bytes that are not would give a
    // file that no reader accepts, so they fail here rather than at the next start.
    bool valid_key(const std::string& key, const std::string& header) {
        if (util::is_valid_utf8(key)) return true;
        error_ = header.empty() ? "invalid UTF-8 in a top-level key" : "invalid UTF-8 in a key of [" + header + "]";
        return false;
    }

    // Prints only the plain entries of one table and skips subtables, which the callers handle
    // afterwards. On failure, lines already appended stay in out_, but render then returns the
    // error alone.
    bool values(const Table& t, const std::string& header) {
        for (const Entry& e : t.entries) {
            const auto* scalar = std::get_if<Scalar>(&e.value);
            if (!scalar) continue;
            if (!valid_key(e.key, header)) return false;
            std::string text;
            if (const auto* s = std::get_if<std::string>(scalar)) {
                if (!util::is_valid_utf8(*s)) {
                    error_ = "invalid UTF-8 in the value of " + (header.empty() ? "" : header + ".") + toml_key(e.key);
                    return false;
                }
                text = toml_basic_string(*s);
            } else if (const auto* u = std::get_if<std::uint64_t>(scalar)) {
                // TOML integers are handled as signed 64-bit, so 9223372036854775807 is the last
                // value accepted and one more is an error.
                if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    error_ = "out-of-range value for u64 type";
                    return false;
                }
                text = std::to_string(*u);
            } else if (const auto* d = std::get_if<double>(scalar)) {
                text = format_float(*d);
            } else {
                text = std::get<bool>(*scalar) ? "true" : "false";
            }
            out_ += toml_key(e.key) + " = " + text + "\n";
        }
        return true;
    }

    std::string out_;
    std::string error_;
};

}  // namespace

std::expected<std::string, std::string> serialize_file_config(const FileConfig& config) {
    return Renderer{}.render(build_tree(config));
}

}  // namespace orvik::config
