// Start-up's decisions for the project: the trust subjects, the answer, the configuration and sandbox it allows, and the early git status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/file_config.hpp"
#include "frontend/project_inventory.hpp"
#include "trust/gate.hpp"
#include "trust/project_trust.hpp"

namespace orvik::frontend {

// What start-up knows before it decides, beside the files.
struct StartupRequest {
    // ORVIK_TRUST_PROJECT=1.
    bool trusted_by_environment = false;
    // Where the answers and the digest cache are kept (trust::TrustRequest); nullopt: none.
    std::optional<std::filesystem::path> record_path;
    std::optional<std::filesystem::path> digest_cache_path;
    // Asks once; nullptr without a terminal, or in a mode whose standard input is not the person's.
    trust::TrustPrompt* prompt = nullptr;
    // A runtime takes the inventory, and no question (the set-up wizard's) keeps the person
    // before it is built: the project's git status may start before the decision.
    bool start_git_status = false;
};

// What start-up decided, for the mode and its runtime.
struct StartupDecision {
    // The person's and the project's files merged as the answer allows.
    config::FileConfig config;
    trust::ProjectTrustPtr trust;
    // What was ignored, in whole lines for standard error; "" when nothing was.
    std::string notice;
};

// Collects what in `inventory`'s project asks for trust (the inventory was taken with
// `trust_env`), decides once (the prompt may ask), merges `user` and the project's file by
// the answer and configures the sandbox from that merge before anything confined starts.
// Where no question and no recorded answer can change the decision, the project's git
// status starts before it, with the options the runtime builds for that decision
// (project_git_status_options), into `inventory.git_status`; the runtime takes the run
// over when its decision is that same one.
StartupDecision decide_startup(const std::optional<config::FileConfig>& user, ProjectInventory& inventory,
                               const StartupRequest& request);

}  // namespace orvik::frontend
