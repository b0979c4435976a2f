// The libcurl functions orvik calls, defined here as forwards into the library opened with
// dlopen. Nothing links libcurl.so itself, so the loader never maps it at start.
#define CURL_DISABLE_TYPECHECK 1
#include "loader.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdarg>
#include <mutex>

#include "util/dynamic_library.hpp"

namespace {

struct Api {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    bool ok = false;
};

Api open_library() {
    Api a;
    const std::array sonames = {"libcurl.so.4"};
    const std::array symbols = {
        orvik::util::library_symbol("curl_global_init", a.global_init),
        orvik::util::library_symbol("curl_easy_init", a.easy_init),
        orvik::util::library_symbol("curl_easy_cleanup", a.easy_cleanup),
        orvik::util::library_symbol("curl_easy_setopt", a.easy_setopt),
        orvik::util::library_symbol("curl_easy_getinfo", a.easy_getinfo),
        orvik::util::library_symbol("curl_easy_strerror", a.easy_strerror),
        orvik::util::library_symbol("curl_multi_init", a.multi_init),
        orvik::util::library_symbol("curl_multi_cleanup", a.multi_cleanup),
        orvik::util::library_symbol("curl_multi_add_handle", a.multi_add_handle),
        orvik::util::library_symbol("curl_multi_remove_handle", a.multi_remove_handle),
        orvik::util::library_symbol("curl_multi_perform", a.multi_perform),
        orvik::util::library_symbol("curl_multi_poll", a.multi_poll),
        orvik::util::library_symbol("curl_multi_wakeup", a.multi_wakeup),
        orvik::util::library_symbol("curl_multi_info_read", a.multi_info_read),
        orvik::util::library_symbol("curl_multi_strerror", a.multi_strerror),
        orvik::util::library_symbol("curl_slist_append", a.slist_append),
        orvik::util::library_symbol("curl_slist_free_all", a.slist_free_all),
        orvik::util::library_symbol("curl_url", a.url),
        orvik::util::library_symbol("curl_url_cleanup", a.url_cleanup),
        orvik::util::library_symbol("curl_url_set", a.url_set),
        orvik::util::library_symbol("curl_url_get", a.url_get),
        orvik::util::library_symbol("curl_url_strerror", a.url_strerror),
        orvik::util::library_symbol("curl_free", a.free),
    };
    a.ok = orvik::util::try_bind_library(sonames, symbols).has_value();
    return a;
}

std::once_flag g_once;
Api g_api;

const Api& api() {
    std::call_once(g_once, [] { g_api = open_library(); });
    return g_api;
}

constexpr const char* kMissing = "libcurl (libcurl.so.4) could not be loaded";

}  // namespace

namespace orvik::curl {

bool available() { return api().ok; }

}  // namespace orvik::curl

extern "C" {

CURLcode curl_global_init(long flags) {
    return api().ok ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return api().ok ? api().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
    if (api().ok) api().easy_cleanup(h);
}

// libcurl reads the one argument by the option's type range; forward it the same way.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    if (!api().ok) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = api().easy_setopt(h, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = api().easy_setopt(h, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = api().easy_setopt(h, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = api().easy_setopt(h, option, va_arg(args, curl_off_t));
    else
        result = api().easy_setopt(h, option, va_arg(args, void*));
    va_end(args);
    return result;
}

// Every info kind is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    if (!api().ok) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return api().easy_getinfo(h, info, out);
}

const char* curl_easy_strerror(CURLcode code) { return api().ok ? api().easy_strerror(code) : kMissing; }

CURLM* curl_multi_init() { return api().ok ? api().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) { return api().ok ? api().multi_cleanup(m) : CURLM_INTERNAL_ERROR; }

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    return api().ok ? api().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    return api().ok ? api().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
    return api().ok ? api().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* numfds) {
    return api().ok ? api().multi_poll(m, extra, n, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) { return api().ok ? api().multi_wakeup(m) : CURLM_INTERNAL_ERROR; }

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
    return api().ok ? api().multi_info_read(m, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) { return api().ok ? api().multi_strerror(code) : kMissing; }

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
    return api().ok ? api().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (api().ok) api().slist_free_all(list);
}

CURLU* curl_url() { return api().ok ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
    if (api().ok) api().url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    return api().ok ? api().url_set(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    return api().ok ? api().url_get(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) { return api().ok ? api().url_strerror(code) : kMissing; }

void curl_free(void* p) {
    if (api().ok) api().free(p);
}

}  // extern "C"
