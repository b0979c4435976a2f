// The one dlopen and dlsym binder behind every library orvik opens at run time.
#include "util/dynamic_library.hpp"

#include <dlfcn.h>

#include <vector>

namespace orvik::util {

std::expected<void, std::string> try_bind_library(std::span<const char* const> sonames,
                                                  std::span<const LibrarySymbol> symbols, LibraryLoad load) {
    void* library = nullptr;
    const char* opened = nullptr;
    std::string reason = "no library named";
    for (const char* soname : sonames) {
        // RTLD_LOCAL: its symbols never stand in for the forwards orvik defines under the same names.
        library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | (load == LibraryLoad::IfLoaded ? RTLD_NOLOAD : 0));
        if (library) {
            opened = soname;
            break;
        }
        const char* error = ::dlerror();
        reason = error ? error : "not loaded";
    }
    if (!library) {
        std::string tried;
        for (const char* soname : sonames) tried += (tried.empty() ? "" : " or ") + std::string(soname);
        return std::unexpected("opening " + tried + ": " + reason);
    }
    std::vector<void*> addresses;
    addresses.reserve(symbols.size());
    for (const auto& symbol : symbols) {
        void* address = ::dlsym(library, symbol.name);
        if (!address) return std::unexpected(std::string("binding ") + symbol.name + " from " + opened + ": no such symbol");
        addresses.push_back(address);
    }
    for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i].assign(symbols[i].slot, addresses[i]);
    return {};
}

}  // namespace orvik::util
