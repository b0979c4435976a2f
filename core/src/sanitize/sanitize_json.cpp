// A JSON value sanitised as the decoded strings it holds, with the values of secret names masked whole.
#include <optional>
#include <string>

#include "sanitize/placeholder.hpp"
#include "sanitize/sanitize.hpp"
#include "sanitize/secret_names.hpp"

namespace orvik::sanitize {
namespace {

using namespace detail;

// The value of a member whose name is a secret's: masked whole, unless it
// is plainly a setting; an authorization keeps its scheme word.
std::optional<nlohmann::json> masked_member(std::string_view name, const nlohmann::json& value) {
    bool qualified = false;
    const NameKind kind = classify_name(name, &qualified);
    // Hosts mapped to their secrets (composer's "github-oauth": {"github.com": "X"}).
    if (value.is_object() && (kind != NameKind::None || name.ends_with("oauth"))) {
        nlohmann::json out = value;
        bool masked = false;
        for (auto& [host, secret] : out.items())
            if (secret.is_string() && host.find('.') != std::string::npos && host.find(' ') == std::string::npos &&
                secret.get_ref<const std::string&>().find(' ') == std::string::npos) {
                secret = std::string(kSecret);
                masked = true;
            }
        return masked ? std::optional(out) : std::nullopt;
    }
    if (kind == NameKind::None || value.is_boolean() || value.is_null() || value.is_structured()) return std::nullopt;
    if (value.is_number()) {
        if (qualified) return std::nullopt;
        return nlohmann::json(std::string(kSecret));
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (is_harmless_word(text) || (qualified && is_number(text))) return std::nullopt;
    const std::size_t space = text.find(' ');
    if (space != std::string::npos && is_auth_scheme(std::string_view(text).substr(0, space)))
        return nlohmann::json(text.substr(0, space) + " " + std::string(kSecret));
    return nlohmann::json(std::string(kSecret));
}

}  // namespace

nlohmann::json sanitize_json(const nlohmann::json& value, const TextSanitizer& text) {
    if (value.is_string()) return text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(sanitize_json(item, text));
        return out;
    }
    if (!value.is_object()) return value;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, member] : value.items()) {
        auto masked = masked_member(name, member);
        out[text(name)] = masked ? sanitize_json(*masked, text) : sanitize_json(member, text);
    }
    return out;
}

}  // namespace orvik::sanitize
