// An OpenSSL configuration that switches the legacy provider on: whether that provider is
// available tells a test whether OpenSSL has read the file.
#pragma once

#include <filesystem>
#include <fstream>

namespace orvik::test {

inline std::filesystem::path write_legacy_provider_config(const std::filesystem::path& dir) {
    const auto conf = dir / "openssl.cnf";
    std::ofstream(conf) << "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                           "default = on\nlegacy = on\n[on]\nactivate = 1\n";
    return conf;
}

}  // namespace orvik::test
