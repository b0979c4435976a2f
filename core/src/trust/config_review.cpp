// Tightening an untrusted project's configuration file.
#include "trust/config_review.hpp"

#include <fmt/format.h>

#include "config/loader.hpp"
#include "config/policy.hpp"

namespace orvik::trust {
namespace {

using config::ApprovalPolicy;

int strictness(ApprovalPolicy policy) {
    switch (policy) {
        case ApprovalPolicy::AlwaysAllow:
            return 0;
        case ApprovalPolicy::AlwaysAsk:
            return 1;
        case ApprovalPolicy::AlwaysDeny:
            return 2;
    }
    return 1;
}

// How the console handler reads a policy name: unrecognised means ask.
ApprovalPolicy effective(const std::optional<std::string>& name) {
    if (!name) return ApprovalPolicy::AlwaysAsk;
    return config::parse_approval_policy(*name).value_or(ApprovalPolicy::AlwaysAsk);
}

bool stricter(ApprovalPolicy candidate, ApprovalPolicy than) { return strictness(candidate) > strictness(than); }

}  // namespace

config::FileConfig untrusted_project_config(const std::optional<config::FileConfig>& user,
                                            const config::FileConfig& project, std::vector<std::string>* ignored) {
    auto note = [&](std::string what) {
        if (ignored) ignored->push_back(std::move(what));
    };
    config::FileConfig out = project;
    if (project.env && !project.env->empty()) {
        std::string names;
        for (const auto& [name, value] : *project.env) names += (names.empty() ? "" : ", ") + name;
        note(fmt::format("[env] {}", names));
    }
    out.env.reset();
    if (!project.approval) return out;

    const std::optional<config::PolicyConfig> user_policy =
        user ? config::build_policy_config(*user) : std::optional<config::PolicyConfig>{};
    const auto user_for = [&](const std::string& tool) {
        return user_policy ? user_policy->policy_for(tool) : ApprovalPolicy::AlwaysAsk;
    };
    const auto& asked = *project.approval;
    config::ApprovalSection kept;
    if (asked.default_policy) {
        const ApprovalPolicy user_default = user_policy ? user_policy->default_policy : ApprovalPolicy::AlwaysAsk;
        if (!stricter(user_default, effective(asked.default_policy)))
            kept.default_policy = asked.default_policy;
        else
            note(fmt::format("[approval] default_policy = \"{}\"", *asked.default_policy));
    }
    if (asked.policies) {
        // Laid over the user's table: the whole-table replacement of a trusted
        // project could otherwise drop a user's `deny`.
        std::map<std::string, std::string> table;
        if (user && user->approval && user->approval->policies) table = *user->approval->policies;
        // What a tool missing from the project's table would get in a trusted project.
        const ApprovalPolicy merged_default =
            asked.default_policy ? effective(asked.default_policy)
                                 : (user_policy ? user_policy->default_policy : ApprovalPolicy::AlwaysAsk);
        for (const auto& [tool, name] : table) {
            auto mine = config::parse_approval_policy(name);
            if (mine && !asked.policies->contains(tool) && stricter(*mine, merged_default))
                note(fmt::format("[approval] policies (drops your {} = \"{}\")", tool, name));
        }
        for (const auto& [tool, name] : *asked.policies) {
            auto parsed = config::parse_approval_policy(name);
            if (!parsed) continue;  // dropped by the handler anyway
            if (stricter(user_for(tool), *parsed))
                note(fmt::format("[approval] policies.{} = \"{}\"", tool, name));
            else
                table.insert_or_assign(tool, name);
        }
        kept.policies = std::move(table);
    }
    out.approval = std::move(kept);
    return out;
}

config::FileConfig merge_with_trust(std::optional<config::FileConfig> user, std::optional<config::FileConfig> project,
                                    bool trusted) {
    if (!trusted && project) project = untrusted_project_config(user, *project, nullptr);
    return config::merge_config(std::move(user), std::move(project));
}

std::optional<TrustSubject> project_config_subject(const std::filesystem::path& file,
                                                   const std::optional<config::FileConfig>& user,
                                                   const std::optional<config::FileConfig>& project) {
    if (!project) return std::nullopt;
    std::vector<std::string> ignored;
    untrusted_project_config(user, *project, &ignored);
    if (ignored.empty()) return std::nullopt;
    std::string what;
    for (const auto& item : ignored) what += (what.empty() ? "" : ", ") + item;
    return TrustSubject{fmt::format(".orvik.toml: {}", what), {file}};
}

}  // namespace orvik::trust
