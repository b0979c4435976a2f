#include "curl/loader.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>

namespace {

bool libcurl_mapped() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && std::string(info->dlpi_name).find("libcurl.so") != std::string::npos)
                *static_cast<bool*>(out) = true;
            return 0;
        },
        &found);
    return found;
}

// Start-up must not pay for libcurl; the first call opens it and the calls reach the real library.
TEST(CurlLoader, OpensLibcurlOnFirstUseOnly) {
    EXPECT_FALSE(libcurl_mapped());
    CURLU* url = curl_url();
    ASSERT_NE(url, nullptr);
    EXPECT_TRUE(libcurl_mapped());
    EXPECT_TRUE(orvik::curl::available());
    ASSERT_EQ(curl_url_set(url, CURLUPART_URL, "http://127.0.0.1:8080/a/../b?q=1", 0), CURLUE_OK);
    char* path = nullptr;
    ASSERT_EQ(curl_url_get(url, CURLUPART_PATH, &path, 0), CURLUE_OK);
    EXPECT_STREQ(path, "/b");
    curl_free(path);
    EXPECT_EQ(curl_url_set(url, CURLUPART_URL, "http://[::1", 0), CURLUE_BAD_IPV6);
    EXPECT_STRNE(curl_url_strerror(CURLUE_BAD_IPV6), "");
    curl_url_cleanup(url);
}

// The variadic forwards pass each option kind through intact.
TEST(CurlLoader, ForwardsEveryOptionKind) {
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
    EXPECT_NE(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, 999L), CURLE_OK);
    char* effective = nullptr;
    ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_STREQ(effective, "http://127.0.0.1:1/");
    curl_easy_cleanup(easy);
}

}  // namespace

namespace {

// At exit an opening not yet done is given up; its own process, as other tests open libcurl.
TEST(CurlLoaderDeathTest, AnOpeningAskedToStopLeavesLibcurlUnopened) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            orvik::curl::stop_opening();
            std::exit(!orvik::curl::available() && !libcurl_mapped() && !curl_easy_init() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
