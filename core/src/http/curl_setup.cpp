// libcurl's one-time set-up, run ahead on a thread of its own, and OpenSSL's configuration, loaded late.
#include "http/curl_setup.hpp"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "curl/loader.hpp"
#include "curl/openssl.hpp"
#include "http/client.hpp"

namespace orvik::http {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libcurl's start-up would have OpenSSL read its configuration file; that waits
        // for the first transfer that may use TLS (below), so plain-http sessions skip it.
        curl::init_openssl_without_configuration();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

namespace {

std::thread& preparation_thread() {
    static std::thread thread;
    return thread;
}

}  // namespace

void prepare_in_background() {
    static std::once_flag started;
    std::call_once(started, [] { preparation_thread() = std::thread(global_init); });
}

void finish_background_preparation() {
    // A session that never needed libcurl need not wait for all of it to be opened.
    curl::stop_opening();
    if (auto& thread = preparation_thread(); thread.joinable()) thread.join();
}

void load_tls_configuration() {
    static std::once_flag once;
    std::call_once(once, curl::load_openssl_configuration);
}

}  // namespace orvik::http
