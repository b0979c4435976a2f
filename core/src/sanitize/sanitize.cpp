// The sanitiser's entry points: the redaction roots, the known secrets, and the steps of both sanitisers in their order.
#include "sanitize/sanitize.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/env.hpp"
#include "sanitize/decoded_text.hpp"
#include "sanitize/secret_names.hpp"
#include "sanitize/secret_steps.hpp"
#include "sanitize/word_pass.hpp"
#include "util/replace.hpp"
#include "util/truncate.hpp"
#include "util/utf8.hpp"

namespace orvik::sanitize {
namespace {

using namespace detail;

// A text being sanitised: the caller's bytes until a step changes them.
class Draft {
public:
    explicit Draft(std::string_view original) : original_(original) {}

    std::string_view view() const { return own_ ? std::string_view(*own_) : original_; }
    void set(std::optional<std::string> changed) {
        if (changed) own_ = std::move(changed);
    }

    // Every occurrence of `needle`, left to right, becomes `with`; in place
    // when the text is ours and does not grow.
    void replace_all(std::string_view needle, std::string_view with) {
        std::size_t at = view().find(needle);
        if (at == std::string_view::npos) return;
        if (!own_ || with.size() > needle.size()) {
            own_ = util::replace_occurrences(view(), needle, with);
            return;
        }
        // Every write lands before `in`, where the search goes on in bytes not yet moved.
        std::string& text = *own_;
        std::size_t out = 0, in = 0;
        for (; at != std::string::npos; at = text.find(needle, in)) {
            std::memmove(text.data() + out, text.data() + in, at - in);
            out += at - in;
            std::memcpy(text.data() + out, with.data(), with.size());
            out += with.size();
            in = at + needle.size();
        }
        std::memmove(text.data() + out, text.data() + in, text.size() - in);
        out += text.size() - in;
        text.resize(out);
    }

    // The text as a string of its own, moved out when it is one.
    std::string take() { return own_ ? std::move(*own_) : std::string(original_); }

private:
    std::string_view original_;
    std::optional<std::string> own_;
};

// The text without its terminal control sequences (colours, "\x1b[K"): they
// would split a name from its value, and nothing stored or posted needs them.
std::optional<std::string> without_terminal_sequences(std::string_view text) {
    std::size_t at = text.find('\x1b');
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (; at != std::string_view::npos; at = text.find('\x1b', at + 1)) {
        const std::size_t length = terminal_sequence_length(text, at + 1);
        if (length == 0) continue;
        out.append(text.substr(kept, at - kept));
        kept = at + 1 + length;
        at = kept - 1;
    }
    out.append(text.substr(kept));
    return out;
}

std::vector<std::string> sorted_longest_first(std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& v) { return v.size() <= 3; });
    std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

}  // namespace

RedactionRoots RedactionRoots::for_context(const std::filesystem::path& cwd,
                                           const std::map<std::string, std::string>& env,
                                           const std::vector<std::string>& secrets) {
    RedactionRoots roots;
    roots.project_root = util::from_utf8_lossy(cwd.native());
    if (const char* home = std::getenv("HOME")) roots.home = util::from_utf8_lossy(home);
    std::vector<std::string> values;
    for (const auto& [name, value] : env) values.push_back(util::from_utf8_lossy(value));
    roots.env_values = sorted_longest_first(std::move(values));
    roots.secrets = known_secrets(secrets);
    return roots;
}

namespace {
std::mutex process_secrets_mutex;
std::vector<std::string>& process_secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}
}  // namespace

void add_process_secret(std::string_view secret) {
    if (secret.size() <= 3) return;
    std::lock_guard lock(process_secrets_mutex);
    auto& secrets = process_secrets();
    if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) secrets.emplace_back(secret);
}

namespace {
// The secret-name rule's verdict on a configured value: its name says secret
// and it is long enough not to mask ordinary words.
bool named_secret(std::string_view value, std::string_view name) {
    if (name.empty() || platform::is_secret_env_var(name)) return true;
    bool qualified = false;
    return value.size() >= 8 && classify_name(name, &qualified) != NameKind::None && !qualified;
}
}  // namespace

bool register_secret(std::string_view value, std::string_view name) {
    if (value.size() <= 3 || !named_secret(value, name)) return false;
    add_process_secret(value);
    // A header's "Bearer X": a line may quote X without its scheme.
    const std::size_t space = value.find(' ');
    if (space != std::string_view::npos && is_auth_scheme(value.substr(0, space))) {
        std::string_view credentials = value.substr(space + 1);
        while (credentials.starts_with(' ')) credentials.remove_prefix(1);
        if (credentials.size() > 3 && named_secret(credentials, name)) add_process_secret(credentials);
    }
    return true;
}

std::vector<std::string> register_secrets(const std::map<std::string, std::string>& entries) {
    std::vector<std::string> registered;
    for (const auto& [name, value] : entries)
        if (register_secret(value, name)) registered.push_back(value);
    return registered;
}

void register_secrets(const nlohmann::json& members) {
    if (!members.is_object()) return;
    for (const auto& [name, value] : members.items())
        if (value.is_string()) register_secret(value.get_ref<const std::string&>(), name);
}

std::vector<std::string> known_secrets(const std::vector<std::string>& extra) {
    std::vector<std::string> secrets;
    {
        std::lock_guard lock(process_secrets_mutex);
        for (const auto& secret : process_secrets()) secrets.push_back(util::from_utf8_lossy(secret));
    }
    for (const auto& [name, value] : platform::current_env())
        if (platform::is_secret_env_var(name)) secrets.push_back(util::from_utf8_lossy(value));
    for (const auto& secret : extra) secrets.push_back(util::from_utf8_lossy(secret));
    return sorted_longest_first(std::move(secrets));
}

std::string mask_configured_keys(std::string_view line) {
    std::string out(line);
    mask_known_secrets(out, known_secrets());
    return out;
}

std::string sanitize_text(std::string_view input, const RedactionRoots& roots) {
    // Secrets go first, while the text still has its lines: a header's value
    // ends with its line, and no folder step can split a key.
    // The text is only copied where a step changes it.
    const std::string lossy = util::is_valid_utf8(input) ? std::string() : util::from_utf8_lossy(input);
    Draft text(lossy.empty() ? input : std::string_view(lossy));
    text.set(without_terminal_sequences(text.view()));
    text.set(mask_secrets_in(text.view(), roots.secrets));
    if (!roots.project_root.empty() && roots.project_root != ".") text.replace_all(roots.project_root, "<PROJECT>");
    if (roots.home && !roots.home->empty() && *roots.home != ".") text.replace_all(*roots.home, "<HOME>");
    text.replace_all("/tmp", "<TMP>");
    for (const auto& value : roots.env_values) text.replace_all(value, "<ENV_VALUE>");
    return sanitize_words(text.view(), Spacing::Flatten);
}

std::string redact_secrets(std::string_view input, const std::vector<std::string>& secrets) {
    const std::string lossy = util::is_valid_utf8(input) ? std::string() : util::from_utf8_lossy(input);
    Draft text(lossy.empty() ? input : std::string_view(lossy));
    text.set(without_terminal_sequences(text.view()));
    text.set(mask_secrets_in(text.view(), secrets));
    // Spacing kept, only URLs and e-mail addresses can change: most texts hold neither.
    const std::string_view view = text.view();
    if (view.find("://") == std::string_view::npos && view.find('@') == std::string_view::npos) return text.take();
    return sanitize_words(view, Spacing::Keep);
}

bool masked_a_secret(std::string_view original, std::string_view redacted) {
    auto count = [](std::string_view text, std::string_view placeholder) {
        std::size_t n = 0;
        for (std::size_t at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, at + 1)) ++n;
        return n;
    };
    for (std::string_view placeholder : {"<SECRET>", "<ENV_VALUE>"})
        if (count(redacted, placeholder) > count(original, placeholder)) return true;
    return false;
}

std::string truncate_with_marker(std::string_view text, std::size_t limit) {
    const std::string_view kept = util::truncate_chars(text, limit);
    if (kept.size() == text.size()) return std::string(text);
    return std::string(kept) + "<truncated>";
}

std::string sanitize_secret_word(std::string_view word) {
    if (auto masked = mask_secrets_in(word, {})) return std::move(*masked);
    return std::string(word);
}

}  // namespace orvik::sanitize
