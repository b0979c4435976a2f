// What the review of a repository's git configuration tells the trust prompt and the approval question.
#include <algorithm>

#include <fmt/format.h>

#include "trust/git_review.hpp"

namespace orvik::trust {

// Joins keys that run programs, hooks, unreviewed reasons and outside reasons into one text, in
// that order. Each part puts ", " in front only when text is already there, so an empty result
// means none of the four had anything to ask about.
std::optional<TrustSubject> GitConfigReview::subject() const {
    std::string what;
    for (const auto& key : keys) {
        if (!key.runs_program) continue;
        what += (what.empty() ? "" : ", ") + key.key;
        if (std::any_of(not_pinned.begin(), not_pinned.end(), [&](const auto& s) { return s.first == key.key; }))
            what += " (not pinned)";
    }
    for (const auto& hook : hooks) what += fmt::format("{}hook {}", what.empty() ? "" : ", ", hook.filename().string());
    for (const auto& reason : unreviewed)
        what += fmt::format("{}not reviewable ({})", what.empty() ? "" : ", ", reason);
    for (const auto& reason : outside)
        what += fmt::format("{}git reads outside the project ({})", what.empty() ? "" : ", ", reason);
    if (what.empty()) return std::nullopt;
    TrustSubject subject{fmt::format("git configuration that runs programs: {}", what), files};
    // The NUL keeps key and value apart: neither can hold one in a git configuration, so two
    // different pairs can't join into the same text.
    for (const auto& [key, value] : not_pinned) subject.unpinned_texts.push_back("git " + key + '\0' + value);
    subject.files.insert(subject.files.end(), hooks.begin(), hooks.end());
    subject.files.insert(subject.files.end(), program_files.begin(), program_files.end());
    return subject;
}

// The complement of subject(): a key lands in exactly one of the two, by its runs_program flag.
// Only the configuration files go along, since no program file is at stake.
std::optional<TrustSubject> GitConfigReview::overrides_subject() const {
    std::string what;
    for (const auto& key : keys)
        if (!key.runs_program) what += (what.empty() ? "" : ", ") + key.key;
    if (what.empty()) return std::nullopt;
    return TrustSubject{fmt::format("git settings orvik overrides: {}", what), files};
}

std::vector<std::string> unsettled_keys(const GitConfigReview& review) {
    std::vector<std::string> out;
    for (const auto& key : review.unsettled) out.push_back(key.key);
    return out;
}

std::optional<TrustSubject> GitConfigReview::unsettled_subject() const {
    if (unsettled.empty()) return std::nullopt;
    std::string what;
    for (const auto& key : unsettled) what += (what.empty() ? "" : ", ") + key.key;
    return TrustSubject{fmt::format("git settings orvik cannot override, so every git command asks first: {}", what),
                        files};
}

// Programs come first, then overridden settings, then those that make git ask. A part with nothing
// to say is left out, so a plain repository gives an empty list.
std::vector<TrustSubject> GitConfigReview::subjects() const {
    std::vector<TrustSubject> out;
    if (auto programs = subject()) out.push_back(std::move(*programs));
    if (auto overridden = overrides_subject()) out.push_back(std::move(*overridden));
    if (auto asking = unsettled_subject()) out.push_back(std::move(*asking));
    return out;
}

}  // namespace orvik::trust
