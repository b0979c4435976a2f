// Test entry: every test process runs in its own temp HOME, XDG folders and
// TMPDIR, with the update check off and loopback traffic kept off proxies.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Writing to a closed pipe or socket now fails with EPIPE instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvik-test-XXXXXX";
    // Stops before any test can run against the real home folder.
    if (!mkdtemp(pattern.data())) return 2;
    const std::filesystem::path root = std::filesystem::canonical(pattern);
    for (const char* sub : {"home", "config", "data", "tmp"}) std::filesystem::create_directories(root / sub);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // TempDir reads TMPDIR when constructed, so folders made by tests land under root. This must
    // follow the read of the outer TMPDIR above.
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    setenv("ORVIK_DISABLE_UPDATE_CHECK", "1", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Cleared so that values inherited from the developer's shell cannot change results.
    for (const char* name : {"DEEPSEEK_API_KEY", "ORVIK_API_KEY", "ORVIK_PROVIDER", "ORVIK_MODEL", "ORVIK_CONFIG",
                             "ORVIK_CWD", "ORVIK_THINKING_MODEL", "ORVIK_FAST_MODEL", "ORVIK_DEEPSEEK_BASE_URL",
                             "GITHUB_TOKEN", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "ORVIK_GITHUB_API_BASE"})
        unsetenv(name);

    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    // Runs after rc is stored, and ec absorbs errors, so a failed cleanup does not alter the test
    // result.
    std::filesystem::remove_all(root, ec);
    return rc;
}
