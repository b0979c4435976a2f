// OpenSSL's start-up around libcurl's, called in the libcrypto libcurl brought in: orvik does
// not link libcrypto, so its loading never delays the start of a run that sends no request.
#pragma once

namespace orvik::curl {

// Before curl_global_init: OpenSSL starts without reading its configuration file, which
// libcurl's set-up would otherwise have it read for every session, plain http included.
void init_openssl_without_configuration();

// What OpenSSL reads at its own start-up: the default file's default section, a missing
// file and errors in it ignored. For the first transfer that may use TLS.
void load_openssl_configuration();

}  // namespace orvik::curl
