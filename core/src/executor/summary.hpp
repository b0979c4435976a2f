// One-line texts the executor shows around a call: the argument summary and the error text of a result.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace orvik::executor {

// The summary of a call's arguments carried by Started, chosen by tool name.
std::string summarize_tool_arguments(std::string_view tool_name, const nlohmann::json& arguments);

// The first line of a text, cut to 117 bytes plus "…" when longer than 120.
std::string first_line_summary(std::string_view text);

// A failed result's text: "message", "error" or "output" when a string, else the compact JSON.
std::string result_text(const nlohmann::json& content);

}  // namespace orvik::executor
