// The libcurl functions orvik calls, defined here as forwards into the library opened with
// dlopen. Nothing links libcurl.so itself, so the loader never maps it at start.
#define CURL_DISABLE_TYPECHECK 1
#include "loader.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/dynamic_library.hpp"
#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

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

// Reads `length` bytes at `offset`, all of them or none.
bool read_at(int fd, std::size_t offset, void* out, std::size_t length) {
    auto* to = static_cast<char*>(out);
    while (length > 0) {
        const ssize_t n = orvik::util::sys::pread(fd, to, length, off_t(offset));
        if (n <= 0) return false;
        to += n;
        offset += std::size_t(n);
        length -= std::size_t(n);
    }
    return true;
}

// The sonames a shared library file asks for (DT_NEEDED), read from its dynamic section.
// Read, not mapped: unmapping costs a TLB shoot-down on every core the process runs on.
std::vector<std::string> needed_libraries(const std::string& path) {
    std::vector<std::string> names;
    const orvik::util::UniqueFd file(orvik::util::sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return names;
    const int fd = file.get();
    ElfW(Ehdr) eh{};
    std::vector<ElfW(Phdr)> ph;
    std::vector<ElfW(Dyn)> dyn;
    if (read_at(fd, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
        eh.e_phentsize == sizeof(ElfW(Phdr)) && eh.e_phnum < 256) {
        ph.resize(eh.e_phnum);
        if (!read_at(fd, eh.e_phoff, ph.data(), ph.size() * sizeof(ElfW(Phdr)))) ph.clear();
    }
    const auto file_offset = [&](ElfW(Addr) address) -> std::optional<std::size_t> {
        for (const auto& p : ph)
            if (p.p_type == PT_LOAD && address >= p.p_vaddr && address < p.p_vaddr + p.p_filesz)
                return address - p.p_vaddr + p.p_offset;
        return std::nullopt;
    };
    for (const auto& p : ph) {
        if (p.p_type != PT_DYNAMIC || p.p_filesz > (1u << 20)) continue;
        dyn.resize(p.p_filesz / sizeof(ElfW(Dyn)));
        if (!read_at(fd, p.p_offset, dyn.data(), dyn.size() * sizeof(ElfW(Dyn)))) dyn.clear();
        break;
    }
    std::optional<std::size_t> strtab;
    std::size_t strsz = 0;
    for (const auto& d : dyn) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strtab = file_offset(d.d_un.d_ptr);
        if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    }
    std::string strings(strsz, '\0');
    if (strtab && strsz > 0 && strsz < (1u << 24) && read_at(fd, *strtab, strings.data(), strsz)) {
        for (const auto& d : dyn) {
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED && d.d_un.d_val < strsz) names.emplace_back(strings.c_str() + d.d_un.d_val);
        }
    }
    return names;
}

// Where a soname's file is: beside the C library, or in the usual library folders.
std::string find_library(const std::string& soname) {
    std::vector<std::string> dirs;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&::malloc), &info) && info.dli_fname) {
        std::string libc = info.dli_fname;
        if (const auto slash = libc.rfind('/'); slash != std::string::npos) {
            dirs.push_back(libc.substr(0, slash));
            if (!libc.starts_with("/usr/")) dirs.push_back("/usr" + libc.substr(0, slash));
        }
    }
    for (const char* dir : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) dirs.emplace_back(dir);
    for (const auto& dir : dirs) {
        std::string path = dir + "/" + soname;
        if (::access(path.c_str(), R_OK) == 0) return path;
    }
    return {};
}

// Opens the libraries below `soname`, leaves first, one dlopen each, by path (a soname
// would have each dlopen map and unmap the loader's cache). The dynamic loader's lock is
// held for the whole of a dlopen, and the main thread needs it to open anything itself
// (ICU on first use): one call for the whole chain made it wait for all of it.
std::atomic<bool> g_stop_opening{false};

void open_dependencies(const std::string& soname, std::set<std::string>& seen, bool open_itself) {
    if (g_stop_opening.load(std::memory_order_relaxed) || !seen.insert(soname).second) return;
    const std::string path = find_library(soname);
    if (path.empty()) return;
    for (const auto& dependency : needed_libraries(path)) open_dependencies(dependency, seen, true);
    if (open_itself && !g_stop_opening.load(std::memory_order_relaxed)) ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The file names of the objects mapped now: their sonames, for the libraries on any system seen so far.
std::set<std::string> mapped_libraries() {
    std::set<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
                static_cast<std::set<std::string>*>(out)->emplace(name.substr(slash + 1));
            return 0;
        },
        &names);
    return names;
}

Api open_library() {
    Api a;
    // Failures here are harmless: the dlopen below maps whatever is still missing.
    // Where the search path is the user's, the loader alone knows which file a name means.
    const char* search_path = std::getenv("LD_LIBRARY_PATH");
    if (!search_path || !*search_path) {
        std::set<std::string> seen = mapped_libraries();
        open_dependencies("libcurl.so.4", seen, false);
    }
    if (g_stop_opening.load()) return a;
    // Kept open for the life of the process: handles and callbacks outlive any scope here.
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

void stop_opening() { g_stop_opening.store(true); }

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
