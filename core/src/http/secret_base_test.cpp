// Which base URLs may be sent a secret.
#include <gtest/gtest.h>

#include "http/secret_base.hpp"

namespace orvik::http {
namespace {

// Runs may_carry_secret over two lists, one to accept and one to refuse, where many entries differ
// only in which part of the URL holds the loopback address.
TEST(MayCarrySecret, HttpsOrLoopbackWithoutUserInfo) {
    // An '@' after the path, query or fragment has begun names no user, so the host stays
    // 127.0.0.1.
    for (const char* ok : {"https://api.deepseek.com", "https://gw.example.com/v1", "HTTPS://API.DEEPSEEK.COM",
                           "http://127.0.0.1:8080", "http://127.1.2.3", "http://localhost:1", "http://LOCALHOST",
                           "http://[::1]:9/base", "https://api.deepseek.com:443/v1/", "http://127.0.0.1/a?b@evil.com",
                           "http://127.000.0.1", "https://a.b-c.d/x%20y", "http://127.0.0.1#@evil.com"})
        EXPECT_TRUE(may_carry_secret(ok)) << ok;
    for (const char* bad : {"http://api.deepseek.com", "http://127.0.0.1.evil.com", "http://127.0.0.1@evil.com",
                            "http://localhost.evil.com", "http://user@127.0.0.1:1", "https://u:p@api.deepseek.com",
                            "ftp://127.0.0.1", "file:///etc/passwd", "api.deepseek.com", "not a url", "",
                            "http://127.0.0.1:99999", "http://127.0.0.1\\@evil.com/",
                            "http://1.2.3.4/127.0.0.1", "https://host name", "http://0x7f.evil.com"})
        EXPECT_FALSE(may_carry_secret(bad)) << bad;
}

}  // namespace
}  // namespace orvik::http
