// Temporary folders and environment overrides for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvik::test {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "orvik");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to `relative` (creating parent folders) and returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) one environment variable for the scope.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace orvik::test
