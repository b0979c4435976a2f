#include "curl/openssl.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "support/openssl_config.hpp"
#include "support/temp_dir.hpp"
#include "util/dynamic_library.hpp"

namespace orvik::curl {
namespace {

// Like orvik itself, this test links no libcrypto: the calls must reach the one libcurl maps,
// OpenSSL must not read its file during libcurl's set-up, and must read it when asked.
TEST(CurlOpenSslDeathTest, ReadsTheConfigurationOnlyWhenAsked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const auto conf = test::write_legacy_provider_config(dir.path());
    EXPECT_EXIT(
        {
            ::setenv("OPENSSL_CONF", conf.c_str(), 1);
            init_openssl_without_configuration();
            if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::exit(2);
            decltype(&::OSSL_PROVIDER_available) provider_available = nullptr;
            const std::array sonames = {"libcrypto.so." ORVIK_EXPANDED_TEXT(OPENSSL_VERSION_MAJOR)};
            const std::array symbols = {util::library_symbol("OSSL_PROVIDER_available", provider_available)};
            if (!util::try_bind_library(sonames, symbols, util::LibraryLoad::IfLoaded)) std::exit(3);
            if (provider_available(nullptr, "legacy") == 1) std::exit(4);
            load_openssl_configuration();
            std::exit(provider_available(nullptr, "legacy") == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvik::curl
