// libcurl's and OpenSSL's one-time set-up, shared by the transfers that need them.
#pragma once

namespace orvik::http {

// Opens libcurl and runs its global set-up once; later calls wait for the first.
void global_init();
// Has OpenSSL read its configuration file once: the first transfer that may use TLS asks.
void load_tls_configuration();

}  // namespace orvik::http
