// Tightening an untrusted project's configuration file.
#include "trust/config_review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "config/loader.hpp"
#include "config/policy.hpp"
#include "sandbox/sandbox.hpp"
#include "trust/env_pin.hpp"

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

// Every way a tool can be called: each registered tool under each of its
// names, and each table key that names no registered tool as a tool of its own.
struct Call {
    std::string_view called;
    const config::ToolNames* tool;
};

class Calls {
public:
    Calls(std::span<const config::ToolNames> tools, const std::map<std::string, std::string>& user,
          const std::map<std::string, std::string>& project) {
        for (const auto& tool : tools) known_.push_back(tool);
        auto add_unknown = [&](const std::map<std::string, std::string>& table) {
            for (const auto& [key, value] : table) {
                const bool known = std::ranges::any_of(tools, [&](const config::ToolNames& tool) {
                    return tool.name == key || std::ranges::find(tool.aliases, key) != tool.aliases.end();
                });
                if (!known) known_.push_back({key, {}});
            }
        };
        add_unknown(user);
        add_unknown(project);
        for (const auto& tool : known_) {
            calls_.push_back({tool.name, &tool});
            for (auto alias : tool.aliases) calls_.push_back({alias, &tool});
        }
    }

    // Whether some call gets a looser policy under `candidate` than under `base`.
    bool loosens(const config::PolicyConfig& base, const config::PolicyConfig& candidate) const {
        return std::ranges::any_of(calls_, [&](const Call& call) {
            return stricter(policy(base, call), policy(candidate, call));
        });
    }

private:
    static ApprovalPolicy policy(const config::PolicyConfig& config, const Call& call) {
        return config.call_policy(call.called, call.tool->name, call.tool->aliases);
    }

    std::deque<config::ToolNames> known_;  // stable addresses for calls_
    std::vector<Call> calls_;
};

// An untrusted project's sandbox bound only tightens the person's (or the default when
// their file sets none): a larger one, or 0 (which stands for the default), is dropped.
void bound_sandbox_data_limit(const std::optional<config::FileConfig>& user, const config::FileConfig& project,
                              config::FileConfig& out, const std::function<void(std::string)>& note) {
    if (!project.agent || !project.agent->sandbox_data_limit_mb) return;
    const std::uint64_t asked = *project.agent->sandbox_data_limit_mb;
    const auto* own = user && user->agent ? &user->agent->sandbox_data_limit_mb : nullptr;
    const std::uint64_t mine = own && own->value_or(0) > 0 ? **own : sandbox::default_data_limit() >> 20;
    if (asked > 0 && asked <= mine) return;
    if (asked > mine) note(fmt::format("[agent] sandbox_data_limit_mb = {}", asked));
    out.agent->sandbox_data_limit_mb.reset();
}

// The reverse for the model's wait: an untrusted project may lengthen it, never cut it
// below the person's (or the default), which would fail every call of the session.
void bound_provider_wait_limit(const std::optional<config::FileConfig>& user, const config::FileConfig& project,
                               config::FileConfig& out, const std::function<void(std::string)>& note) {
    if (!project.agent || !project.agent->provider_wait_limit_secs) return;
    const std::uint64_t asked = *project.agent->provider_wait_limit_secs;
    const auto mine = user && user->agent ? user->agent->provider_wait_limit_secs : std::nullopt;
    if (asked > mine.value_or(config::kDefaultProviderWaitLimitSecs)) return;
    note(fmt::format("[agent] provider_wait_limit_secs = {}", asked));
    out.agent->provider_wait_limit_secs.reset();
    out.agent->provider_wait_limit_file.reset();
}

config::PolicyConfig with_entry(config::PolicyConfig config, const std::string& tool, ApprovalPolicy policy) {
    config.policies.insert_or_assign(tool, policy);
    return config;
}

// The shell tool's name carries the person's policy for it: a project that swapped Bash for
// PowerShell would run its commands under whatever the person set for the other name.
template <typename Note>
void keep_the_persons_shell(const std::optional<config::FileConfig>& user, config::FileConfig& out, Note note) {
    if (!out.agent || !out.agent->default_shell) return;
    const auto mine = user && user->agent && user->agent->default_shell ? *user->agent->default_shell
                                                                         : config::DefaultShell::Bash;
    if (*out.agent->default_shell == mine) return;
    note(fmt::format("[agent] default_shell = \"{}\"", config::to_string(*out.agent->default_shell)));
    out.agent->default_shell.reset();
}

}  // namespace

config::FileConfig untrusted_project_config(const std::optional<config::FileConfig>& user,
                                            const config::FileConfig& project,
                                            std::span<const config::ToolNames> tools,
                                            std::vector<std::string>* ignored) {
    auto note = [&](std::string what) {
        if (ignored) ignored->push_back(std::move(what));
    };
    config::FileConfig out = project;
    keep_the_persons_shell(user, out, note);
    if (project.env && !project.env->empty()) {
        std::string names;
        for (const auto& [name, value] : *project.env) names += (names.empty() ? "" : ", ") + name;
        note(fmt::format("[env] {}", names));
    }
    out.env.reset();
    bound_sandbox_data_limit(user, project, out, note);
    bound_provider_wait_limit(user, project, out, note);
    if (!project.approval) return out;

    // Without an approval section the handler asks for everything, as an empty table would.
    const config::PolicyConfig mine =
        (user ? config::build_policy_config(*user) : std::nullopt).value_or(config::PolicyConfig{});
    const auto& asked = *project.approval;
    config::ApprovalSection kept;
    if (asked.default_policy) {
        if (!stricter(mine.default_policy, effective(asked.default_policy)))
            kept.default_policy = asked.default_policy;
        else
            note(fmt::format("[approval] default_policy = \"{}\"", *asked.default_policy));
    }
    if (asked.policies) {
        // Laid over the user's table: the whole-table replacement of a trusted
        // project could otherwise drop a user's `deny`.
        std::map<std::string, std::string> table;
        if (user && user->approval && user->approval->policies) table = *user->approval->policies;
        const Calls calls(tools, table, *asked.policies);

        // What a trusted project's table would do: replace the user's whole.
        config::PolicyConfig replaced{.default_policy = asked.default_policy ? effective(asked.default_policy)
                                                                             : mine.default_policy};
        for (const auto& [tool, name] : *asked.policies) {
            if (auto parsed = config::parse_approval_policy(name)) replaced.policies.emplace(tool, *parsed);
        }
        for (const auto& [tool, name] : table) {
            auto parsed = config::parse_approval_policy(name);
            if (parsed && !asked.policies->contains(tool) &&
                calls.loosens(with_entry(replaced, tool, *parsed), replaced))
                note(fmt::format("[approval] policies (drops your {} = \"{}\")", tool, name));
        }

        // Each entry alone against the user's file: an entry only decides a call
        // before the names it precedes, so entries that pass one by one pass together.
        config::PolicyConfig laid = mine;
        if (kept.default_policy) laid.default_policy = effective(kept.default_policy);
        for (const auto& [tool, name] : *asked.policies) {
            auto parsed = config::parse_approval_policy(name);
            if (!parsed) continue;  // dropped by the handler anyway
            if (calls.loosens(mine, with_entry(laid, tool, *parsed)))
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
                                    bool trusted, std::span<const config::ToolNames> tools) {
    if (!trusted && project) project = untrusted_project_config(user, *project, tools, nullptr);
    return config::merge_config(std::move(user), std::move(project));
}

std::optional<TrustSubject> project_config_subject(const std::filesystem::path& file,
                                                   const std::optional<config::FileConfig>& user,
                                                   const std::optional<config::FileConfig>& project,
                                                   std::span<const config::ToolNames> tools) {
    if (!project) return std::nullopt;
    std::vector<std::string> ignored;
    untrusted_project_config(user, *project, tools, &ignored);
    if (ignored.empty()) return std::nullopt;
    std::string what;
    for (const auto& item : ignored) what += (what.empty() ? "" : ", ") + item;
    TrustSubject subject{fmt::format(".orvik.toml: {}", what), {file}};
    if (project->env) {
        // What its code-loading variables name is covered by content, not only by the line naming it.
        auto pins = pin_env_programs(file.parent_path(), *project->env);
        subject.files.insert(subject.files.end(), pins.files.begin(), pins.files.end());
        subject.unpinned_texts = std::move(pins.unpinned_texts);
    }
    return subject;
}

}  // namespace orvik::trust
