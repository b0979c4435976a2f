// Merging the user configuration with the project configuration.
#include "config/loader.hpp"

namespace orvik::config {

namespace {

// Lays the project's configuration over the user's. merge_config builds the result section by
// section: merge_section takes a section found on one side whole and hands two present ones to a
// lambda, which mostly applies project_wins to each key. The browser cap, a provider wait below
// the minimum and the diagnostics switch follow rules of their own. The first two are settled
// after the agent merge, because a section found only in the project's file never reaches the
// lambda.
template <class T>
void project_wins(std::optional<T>& user, const std::optional<T>& project) {
    if (project) user = project;
}

// Absent in both: absent; in one: that one whole; in both: `merge_fields`.
template <class S, class F>
std::optional<S> merge_section(std::optional<S> user, const std::optional<S>& project, F merge_fields) {
    if (!user) return project;
    if (!project) return user;
    merge_fields(*user, *project);
    return user;
}

// Each price is settled alone: a project that sets only the miss price leaves the user's hit and
// output prices in force.
BillingModelPricing merge_pricing(BillingModelPricing user, const BillingModelPricing& project) {
    project_wins(user.input_cache_hit_per_million, project.input_cache_hit_per_million);
    project_wins(user.input_cache_miss_per_million, project.input_cache_miss_per_million);
    project_wins(user.output_per_million, project.output_per_million);
    return user;
}

}  // namespace

// A missing file becomes an empty FileConfig, so the code below needs no case for it: its sections
// are absent and the other side's are taken.
FileConfig merge_config(std::optional<FileConfig> user_file, std::optional<FileConfig> project_file) {
    FileConfig user = user_file ? std::move(*user_file) : FileConfig{};
    const FileConfig project = project_file ? std::move(*project_file) : FileConfig{};
    FileConfig merged;

    // merge_section works on a copy of user.agent, so `user` still holds the person's own values
    // when the corrections below need them.
    merged.agent = merge_section(user.agent, project.agent, [](AgentSection& u, const AgentSection& p) {
        project_wins(u.model, p.model);
        project_wins(u.provider, p.provider);
        project_wins(u.max_iterations, p.max_iterations);
        project_wins(u.models, p.models);  // whole table, thinking and fast together
        project_wins(u.default_shell, p.default_shell);
        project_wins(u.sandbox_data_limit_mb, p.sandbox_data_limit_mb);
        if (p.provider_wait_limit_secs) {
            u.provider_wait_limit_secs = p.provider_wait_limit_secs;
            // The path goes with the value, so that a time-out is not blamed on the wrong file.
            u.provider_wait_limit_file = p.provider_wait_limit_file;
        }
    });
    // A project may lower the browser cap, never raise the person's (or the default).
    if (const auto p = project.agent ? project.agent->browser_session_limit : std::nullopt) {
        const auto u = user.agent ? user.agent->browser_session_limit : std::nullopt;
        // An unset user cap counts as 4: a project's 1 is taken, while its 9 is dropped and the
        // key stays unset. merged.agent can be dereferenced because project.agent is present, and
        // a section present on either side survives the merge.
        if (*p < u.value_or(kDefaultBrowserSessionLimit)) merged.agent->browser_session_limit = p;
        else merged.agent->browser_session_limit = u;
    }
    // A wait that would fail every call is no setting; the user's own file refuses one at load.
    if (const auto p = project.agent ? project.agent->provider_wait_limit_secs : std::nullopt;
        p && *p < kMinProviderWaitLimitSecs)
    {
        // With 30 from the user and 5 from the project, 30 comes back together with the user's
        // file name; without a user value both keys end up unset.
        merged.agent->provider_wait_limit_secs = user.agent ? user.agent->provider_wait_limit_secs : std::nullopt;
        merged.agent->provider_wait_limit_file = user.agent ? user.agent->provider_wait_limit_file : std::nullopt;
    }
    merged.approval = merge_section(user.approval, project.approval, [](ApprovalSection& u, const ApprovalSection& p) {
        project_wins(u.default_policy, p.default_policy);
        project_wins(u.policies, p.policies);  // whole table
    });
    merged.billing = merge_section(user.billing, project.billing, [](BillingSection& u, const BillingSection& p) {
        u.models = merge_section(u.models, p.models, [](auto& um, const auto& pm) {
            for (const auto& [name, pricing] : pm) {
                auto it = um.find(name);
                // A model only the project names is added as it stands, even when it sets no
                // price.
                if (it == um.end()) um.emplace(name, pricing);
                else it->second = merge_pricing(it->second, pricing);
            }
        });
    });
    merged.diagnostics =
        merge_section(user.diagnostics, project.diagnostics, [](DiagnosticsSection& u, const DiagnosticsSection& p) {
            // A project may turn diagnostics off, never on against the user's choice.
            if (p.enabled == false) u.enabled = false;
            project_wins(u.retention_days, p.retention_days);
            u.github = merge_section(u.github, p.github, [](DiagnosticsGithubSection& ug, const DiagnosticsGithubSection& pg) {
                project_wins(ug.enabled, pg.enabled);
                project_wins(ug.repository, pg.repository);
                project_wins(ug.interval_hours, pg.interval_hours);
                project_wins(ug.min_occurrences, pg.min_occurrences);
            });
        });
    merged.tui = merge_section(user.tui, project.tui, [](TuiSection& u, const TuiSection& p) {
        project_wins(u.density, p.density);
    });
    merged.env = merge_section(user.env, project.env, [](auto& u, const auto& p) {
        // A plain insert would keep the user's value for a name that both files set.
        for (const auto& [name, value] : p) u.insert_or_assign(name, value);
    });
    // What counts is whether the project set the key, not its value: a project's false replaces
    // the user's true.
    merged.auto_mode = project.auto_mode ? project.auto_mode : user.auto_mode;
    return merged;
}

}  // namespace orvik::config
