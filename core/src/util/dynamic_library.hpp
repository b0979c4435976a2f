// Binding a library opened at run time: libraries whose load cost start-up should not pay.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <type_traits>

// A macro's expanded value as a string literal, for the sonames and symbol names a library's
// headers version ("libicuuc.so." ORVIK_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM)).
#define ORVIK_EXPANDED_TEXT_(x) #x
#define ORVIK_EXPANDED_TEXT(x) ORVIK_EXPANDED_TEXT_(x)

namespace orvik::util {

// One function wanted from the library and the pointer that receives its address.
struct LibrarySymbol {
    const char* name;
    void* slot;
    void (*assign)(void* slot, void* address);
};

template <class F>
LibrarySymbol library_symbol(const char* name, F& slot) {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>);
    return {name, &slot, [](void* s, void* address) { *static_cast<F*>(s) = reinterpret_cast<F>(address); }};
}

enum class LibraryLoad {
    Open,
    // Only a library the process already has mapped (another library's dependency): never loads one.
    IfLoaded,
};

// Opens the first of `sonames` the dynamic loader finds and fills every slot of `symbols`,
// or none of them. The library stays open for the life of the process: the functions bound
// here, and what they hand out, outlive any caller's scope. The error names what failed:
// "opening libx.so.1: <loader's reason>" or "binding x_open from libx.so.1: no such symbol".
std::expected<void, std::string> try_bind_library(std::span<const char* const> sonames,
                                                  std::span<const LibrarySymbol> symbols,
                                                  LibraryLoad load = LibraryLoad::Open);

}  // namespace orvik::util
