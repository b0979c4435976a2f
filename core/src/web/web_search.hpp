// The WebSearch tool: keyless search through three public result pages, tried in turn until one answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tool/tool.hpp"

namespace orvik::web {

struct DomainFilter;

// Where the three services live and how long each request may take. The
// defaults are the public services; tests point them at 127.0.0.1.
struct SearchEndpoints {
    std::string bing = "https://www.bing.com";
    std::string bing_cn = "https://cn.bing.com";
    std::string duckduckgo = "https://lite.duckduckgo.com";
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};
};

// Holds only its endpoints; every call is independent and concurrency-safe.
class WebSearchTool final : public tool::Tool {
public:
    explicit WebSearchTool(SearchEndpoints endpoints = {});

    ToolDefinition definition() const override;
    Result<void> validate(const nlohmann::json& arguments, const tool::ToolContext& context) const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

private:
    // Each service in order until one answers; the error of the last one names every failure.
    Result<nlohmann::json> search_in_turn(const std::string& encoded_query, const DomainFilter& filter,
                                          std::stop_token stop) const;

    SearchEndpoints endpoints_;
};

// The query as it goes into the URL: space as '+', unreserved bytes kept,
// every other byte as %XX.
std::string encode_query(std::string_view query);

}  // namespace orvik::web
