// The three OpenSSL calls orvik makes, bound at run time in libcurl's own libcrypto.
#include "curl/openssl.hpp"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <array>

#include "curl/loader.hpp"
#include "util/dynamic_library.hpp"

namespace orvik::curl {
namespace {

struct Crypto {
    decltype(&::OPENSSL_init_crypto) init_crypto = nullptr;
    decltype(&::OPENSSL_load_builtin_modules) load_builtin_modules = nullptr;
    decltype(&::CONF_modules_load_file) modules_load_file = nullptr;
    bool ok = false;
};

// Only the libcrypto libcurl already mapped: when it brought none (another TLS library),
// there is nothing to set up.
const Crypto& crypto() {
    static const Crypto bound = [] {
        Crypto api;
        if (!available()) return api;
        const std::array sonames = {"libcrypto.so." ORVIK_EXPANDED_TEXT(OPENSSL_VERSION_MAJOR)};
        const std::array symbols = {
            util::library_symbol("OPENSSL_init_crypto", api.init_crypto),
            util::library_symbol("OPENSSL_load_builtin_modules", api.load_builtin_modules),
            util::library_symbol("CONF_modules_load_file", api.modules_load_file),
        };
        api.ok = util::try_bind_library(sonames, symbols, util::LibraryLoad::IfLoaded).has_value();
        return api;
    }();
    return bound;
}

}  // namespace

void init_openssl_without_configuration() {
    if (const Crypto& api = crypto(); api.ok) api.init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void load_openssl_configuration() {
    const Crypto& api = crypto();
    if (!api.ok) return;
    api.load_builtin_modules();
    api.modules_load_file(nullptr, nullptr,
                          CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                              CONF_MFLAGS_IGNORE_RETURN_CODES);
}

}  // namespace orvik::curl
