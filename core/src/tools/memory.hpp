// The memory tools: read, write, grep, edit, re-status and maintain the durable memory.
#pragma once

#include <memory>

#include "tool/tool.hpp"

namespace orvik::memory {
class MemoryStore;
}

namespace orvik::tools {

// What the six tools share: the store handle, permission always Allow, and
// one store operation per call under the store's locks. A store operation
// that throws fails the call with "memory task panicked: {}".
class MemoryTool : public tool::Tool {
public:
    explicit MemoryTool(std::shared_ptr<memory::MemoryStore> store) : store_(std::move(store)) {}
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const final;

protected:
    virtual std::string_view name() const = 0;
    virtual bool reads_only() const { return false; }
    virtual Result<nlohmann::json> run(const nlohmann::json& arguments) const = 0;
    memory::MemoryStore& store() const { return *store_; }
    // An entry of an untrusted project's memory says where it came from.
    void mark_origin(nlohmann::json& entry) const;

private:
    std::shared_ptr<memory::MemoryStore> store_;
};

class MemoryReadTool final : public MemoryTool {
public:
    using MemoryTool::MemoryTool;
    ToolDefinition definition() const override;

private:
    std::string_view name() const override { return "MemoryRead"; }
    bool reads_only() const override { return true; }
    Result<nlohmann::json> run(const nlohmann::json& arguments) const override;
};

class MemoryWriteTool final : public MemoryTool {
public:
    using MemoryTool::MemoryTool;
    ToolDefinition definition() const override;

private:
    std::string_view name() const override { return "MemoryWrite"; }
    Result<nlohmann::json> run(const nlohmann::json& arguments) const override;
};

class MemoryGrepTool final : public MemoryTool {
public:
    using MemoryTool::MemoryTool;
    ToolDefinition definition() const override;

private:
    std::string_view name() const override { return "MemoryGrep"; }
    bool reads_only() const override { return true; }
    Result<nlohmann::json> run(const nlohmann::json& arguments) const override;
};

class MemoryEditTool final : public MemoryTool {
public:
    using MemoryTool::MemoryTool;
    ToolDefinition definition() const override;

private:
    std::string_view name() const override { return "MemoryEdit"; }
    Result<nlohmann::json> run(const nlohmann::json& arguments) const override;
};

class MemoryStatusTool final : public MemoryTool {
public:
    using MemoryTool::MemoryTool;
    ToolDefinition definition() const override;

private:
    std::string_view name() const override { return "MemoryStatus"; }
    Result<nlohmann::json> run(const nlohmann::json& arguments) const override;
};

class MemoryMaintenanceTool final : public MemoryTool {
public:
    using MemoryTool::MemoryTool;
    ToolDefinition definition() const override;

private:
    std::string_view name() const override { return "MemoryMaintenance"; }
    Result<nlohmann::json> run(const nlohmann::json& arguments) const override;
};

}  // namespace orvik::tools
