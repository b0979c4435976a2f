// The rule table's matcher: one Aho-Corasick scan for the keywords, then each rule's PCRE2 regex (JIT,
// compiled on first use, bounded on every call) on the lines that hold one of its keywords.
#include "sanitize/rule_set.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "sanitize/char_class.hpp"
#include "sanitize/rule_table.hpp"
#include "util/ascii.hpp"
#include "trace/trace.hpp"

namespace orvik::sanitize {
namespace {

constexpr std::string_view kTarget = "orvik_agent::diagnostics::sanitize";
// Far above what a linear-time match of one line needs; a rule past them is
// backtracking on text made to make it backtrack.
constexpr std::uint32_t kMatchLimit = 200'000;
constexpr std::uint32_t kDepthLimit = 2'000;
constexpr std::size_t kJitStackMax = 512 * 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A compiled regex; `code` is null when it did not compile.
struct Regex {
    pcre2_code* code = nullptr;
    bool jit = false;

    explicit Regex(std::string_view pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error,
                             &offset, nullptr);
        if (code) jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    }
    ~Regex() { pcre2_code_free(code); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
};

// Per thread: the bounded match context, its JIT stack and the match data.
struct Matcher {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    pcre2_match_data* data = pcre2_match_data_create(64, nullptr);

    Matcher() {
        pcre2_set_match_limit(context, kMatchLimit);
        pcre2_set_depth_limit(context, kDepthLimit);
        pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~Matcher() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // >0: a match; PCRE2_ERROR_NOMATCH: none; any other negative value: a limit or an error.
    int match(const Regex& regex, std::string_view text, std::size_t from) {
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        // Texts are valid UTF-8 by now (the sanitiser converts them first).
        if (regex.jit) return pcre2_jit_match(regex.code, subject, text.size(), from, 0, data, context);
        return pcre2_match(regex.code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, data, context);
    }
};

Matcher& matcher() {
    thread_local Matcher m;
    return m;
}

struct CompiledAllowlist {
    const rules::Allowlist* list;
    std::vector<std::unique_ptr<Regex>> regexes;
};

std::vector<CompiledAllowlist> compile_allowlists(std::span<const rules::Allowlist> lists) {
    std::vector<CompiledAllowlist> out;
    for (const auto& list : lists) {
        CompiledAllowlist compiled{&list, {}};
        for (auto pattern : list.regexes) compiled.regexes.push_back(std::make_unique<Regex>(pattern));
        out.push_back(std::move(compiled));
    }
    return out;
}

// A rule's regex, compiled once, on the rule's first use; its allowlists
// once, when it first finds something (most rules never do in a session).
class CompiledRule {
public:
    const Regex& regex(const rules::Rule& rule) {
        std::call_once(regex_once_, [&] { regex_ = std::make_unique<Regex>(rule.regex); });
        return *regex_;
    }
    const std::vector<CompiledAllowlist>& allowlists(const rules::Rule& rule) {
        std::call_once(allowlists_once_, [&] { allowlists_ = compile_allowlists(rule.allowlists); });
        return allowlists_;
    }

private:
    std::once_flag regex_once_, allowlists_once_;
    std::unique_ptr<Regex> regex_;
    std::vector<CompiledAllowlist> allowlists_;
};

std::vector<CompiledAllowlist>& global_allowlist() {
    static std::vector<CompiledAllowlist> lists = compile_allowlists({&rules::kGlobalAllowlist, 1});
    return lists;
}

std::vector<CompiledRule>& compiled_rules() {
    static std::vector<CompiledRule> compiled(rules::kRules.size());
    return compiled;
}

// All keywords of all rules in one automaton, as a full transition table
// over byte classes (the bytes keywords hold, upper case folded; every other
// byte is one class): the scan costs one look-up per byte of text, in a table
// small enough to stay in cache. An entry is where the next state's row
// starts, shifted left by one, its low bit telling that the state ends a keyword.
class Keywords {
public:
    Keywords() {
        for (const auto& rule : rules::kRules)
            for (auto word : rule.keywords)
                for (char c : word) {
                    const auto b = static_cast<unsigned char>(lower(c));
                    if (!class_of_[b]) class_of_[b] = static_cast<std::uint8_t>(++classes_);
                }
        ++classes_;
        for (int c = 'A'; c <= 'Z'; ++c) class_of_[c] = class_of_[c - 'A' + 'a'];
        add_state();
        for (std::uint16_t r = 0; r < rules::kRules.size(); ++r)
            for (auto word : rules::kRules[r].keywords) insert(word, r);
        build();
    }

    static constexpr std::uint32_t kStart = 0;
    std::uint32_t next(std::uint32_t entry, unsigned char byte) const { return table_[(entry >> 1) + class_of_[byte]]; }
    static bool ends_keyword(std::uint32_t entry) { return entry & 1; }
    const std::vector<std::uint16_t>& rules_at(std::uint32_t entry) const { return outputs_[(entry >> 1) / classes_]; }

private:
    std::int32_t add_state() {
        goto_.resize(goto_.size() + classes_, -1);
        outputs_.emplace_back();
        return static_cast<std::int32_t>(outputs_.size() - 1);
    }

    void insert(std::string_view word, std::uint16_t rule) {
        std::int32_t state = 0;
        for (char c : word) {
            const std::size_t at = state * classes_ + class_of_[static_cast<unsigned char>(c)];
            if (goto_[at] < 0) {
                const std::int32_t fresh = add_state();
                goto_[at] = fresh;
            }
            state = goto_[at];
        }
        outputs_[state].push_back(rule);
    }

    void build() {
        std::vector<std::int32_t> fail(outputs_.size(), 0), queue;
        for (std::size_t c = 0; c < classes_; ++c) {
            std::int32_t& to = goto_[c];
            if (to <= 0) {
                to = 0;
            } else {
                fail[to] = 0;
                queue.push_back(to);
            }
        }
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::int32_t state = queue[head];
            auto& out = outputs_[state];
            const auto& inherited = outputs_[fail[state]];
            out.insert(out.end(), inherited.begin(), inherited.end());
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
            for (std::size_t c = 0; c < classes_; ++c) {
                std::int32_t& to = goto_[state * classes_ + c];
                const std::int32_t via_fail = goto_[fail[state] * classes_ + c];
                if (to < 0) {
                    to = via_fail;
                } else {
                    fail[to] = via_fail;
                    queue.push_back(to);
                }
            }
        }
        table_.resize(goto_.size());
        for (std::size_t k = 0; k < goto_.size(); ++k) {
            const auto to = static_cast<std::uint32_t>(goto_[k]);
            table_[k] = (to * static_cast<std::uint32_t>(classes_) << 1) | (outputs_[to].empty() ? 0u : 1u);
        }
        goto_ = {};
    }

    std::array<std::uint8_t, 256> class_of_{};
    std::size_t classes_ = 0;
    std::vector<std::int32_t> goto_;
    std::vector<std::uint32_t> table_;
    std::vector<std::vector<std::uint16_t>> outputs_;
};

const Keywords& keywords() {
    static const Keywords k;
    return k;
}

double shannon_entropy(std::string_view text) {
    if (text.empty()) return 0;
    std::array<std::size_t, 256> counts{};
    for (char c : text) ++counts[static_cast<unsigned char>(c)];
    double entropy = 0;
    for (std::size_t n : counts) {
        if (!n) continue;
        const double p = static_cast<double>(n) / static_cast<double>(text.size());
        entropy -= p * std::log2(p);
    }
    return entropy;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Whether a list of regexes over the whole line holds: the same for every
// match of the line, so judged once per line, not once per match.
bool line_allowed(const std::vector<CompiledAllowlist>& lists, std::string_view line) {
    for (const auto& compiled : lists) {
        if (compiled.list->target != rules::Target::Line) continue;
        for (const auto& regex : compiled.regexes)
            if (regex->code && matcher().match(*regex, line, 0) > 0) return true;
    }
    return false;
}

// True when a list holds for the finding. A regex that cannot tell (a limit)
// allows nothing. `line_verdict` caches line_allowed for the line.
bool allowed_by(const std::vector<CompiledAllowlist>& lists, std::string_view secret, std::string_view match,
                std::string_view line, std::optional<bool>& line_verdict) {
    std::string lower_secret;
    for (const auto& compiled : lists) {
        if (compiled.list->target == rules::Target::Line) {
            if (!line_verdict) line_verdict = line_allowed(lists, line);
            if (*line_verdict) return true;
        } else {
            const std::string_view target = compiled.list->target == rules::Target::Match ? match : secret;
            for (const auto& regex : compiled.regexes)
                if (regex->code && matcher().match(*regex, target, 0) > 0) return true;
        }
        if (!compiled.list->stopwords.empty()) {
            if (lower_secret.empty()) lower_secret = lowered(secret);
            for (auto word : compiled.list->stopwords)
                if (lower_secret.find(word) != std::string::npos) return true;
        }
    }
    return false;
}

// One rule over one line; findings are offsets into the line.
void run_rule(std::size_t index, std::string_view line, std::size_t base, std::vector<SecretSpan>& out) {
    const rules::Rule& rule = rules::kRules[index];
    CompiledRule& compiled = compiled_rules()[index];
    const Regex& regex = compiled.regex(rule);
    // A rule that did not compile here (the build checks them) cannot tell: fail closed.
    if (!regex.code) {
        out.push_back({base, base + line.size()});
        return;
    }
    Matcher& m = matcher();
    std::optional<bool> rule_line, global_line;
    std::size_t from = 0;
    while (from <= line.size()) {
        const int rc = m.match(regex, line, from);
        if (rc == PCRE2_ERROR_NOMATCH) return;
        if (rc < 0) {
            trace::warn(kTarget, "a secret rule reached its limit; the whole line is masked",
                        {{"rule", rule.id}, {"error", rc}});
            out.push_back({base, base + line.size()});
            return;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data);
        std::size_t match_begin = ov[0];
        const std::size_t match_end = ov[1];
        for (int k = 0; k < rule.left_context && match_begin > 0 && detail::is_name_char(line[match_begin - 1]); ++k)
            --match_begin;
        std::size_t begin = match_begin, end = match_end;
        const int groups = rc == 0 ? 1 : rc;
        if (rule.secret_group > 0 && rule.secret_group < groups && ov[2 * rule.secret_group] != PCRE2_UNSET) {
            begin = ov[2 * rule.secret_group];
            end = ov[2 * rule.secret_group + 1];
        } else {
            for (int g = 1; g < groups; ++g)
                if (ov[2 * g] != PCRE2_UNSET && ov[2 * g + 1] > ov[2 * g]) {
                    begin = ov[2 * g];
                    end = ov[2 * g + 1];
                    break;
                }
        }
        from = match_end > from ? match_end : from + 1;
        const std::string_view secret = line.substr(begin, end - begin);
        const std::string_view match = line.substr(match_begin, match_end - match_begin);
        if (secret.empty()) continue;
        if (rule.entropy > 0 && shannon_entropy(secret) <= rule.entropy) continue;
        if (allowed_by(compiled.allowlists(rule), secret, match, line, rule_line) ||
            allowed_by(global_allowlist(), secret, match, line, global_line))
            continue;
        // A WebSocket handshake's key is a random nonce the client sends in the clear, no credential.
        if (util::ascii_lower(match).find("sec-websocket-key") != std::string::npos) continue;
        out.push_back({base + begin, base + end});
    }
}

}  // namespace

std::vector<SecretSpan> rule_set_findings(std::string_view text) {
    std::vector<SecretSpan> out;
    const Keywords& k = keywords();
    // The rules whose keywords the current line holds, each once.
    std::vector<std::uint32_t> seen_on(rules::kRules.size(), 0);
    std::vector<std::uint16_t> pending;
    std::uint32_t line_number = 1;
    for (std::size_t line_start = 0;; ++line_number) {
        const auto* lf = line_start < text.size()
                             ? static_cast<const char*>(std::memchr(text.data() + line_start, '\n', text.size() - line_start))
                             : nullptr;
        const std::size_t line_end = lf ? static_cast<std::size_t>(lf - text.data()) : text.size();
        std::uint32_t state = Keywords::kStart;
        for (std::size_t i = line_start; i < line_end; ++i) {
            state = k.next(state, static_cast<unsigned char>(text[i]));
            if (Keywords::ends_keyword(state))
                for (std::uint16_t rule : k.rules_at(state))
                    if (seen_on[rule] != line_number) {
                        seen_on[rule] = line_number;
                        pending.push_back(rule);
                    }
        }
        std::sort(pending.begin(), pending.end());
        for (std::uint16_t rule : pending)
            run_rule(rule, text.substr(line_start, line_end - line_start), line_start, out);
        pending.clear();
        if (!lf) break;
        line_start = line_end + 1;
    }
    return out;
}

std::vector<std::string> rules_failing_to_compile() {
    std::vector<std::string> failing;
    for (std::size_t i = 0; i < rules::kRules.size(); ++i) {
        auto& compiled = compiled_rules()[i];
        if (!compiled.regex(rules::kRules[i]).code) failing.emplace_back(rules::kRules[i].id);
        for (const auto& list : compiled.allowlists(rules::kRules[i]))
            for (const auto& regex : list.regexes)
                if (!regex->code) failing.push_back(std::string(rules::kRules[i].id) + " allowlist");
    }
    for (const auto& list : global_allowlist())
        for (const auto& regex : list.regexes)
            if (!regex->code) failing.emplace_back("global allowlist");
    return failing;
}

}  // namespace orvik::sanitize
