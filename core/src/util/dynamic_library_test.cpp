#include "util/dynamic_library.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace orvik::util {
namespace {

using Cos = double (*)(double);

// The C math library stands in for a real one: every glibc system has it under this soname.
TEST(DynamicLibrary, BindsFromTheFirstSonameThatOpens) {
    Cos cos = nullptr;
    Cos sqrt = nullptr;
    const std::array sonames = {"liborvik-no-such-library.so.1", "libm.so.6"};
    const std::array symbols = {library_symbol("cos", cos), library_symbol("sqrt", sqrt)};
    ASSERT_TRUE(try_bind_library(sonames, symbols).has_value());
    ASSERT_NE(cos, nullptr);
    ASSERT_NE(sqrt, nullptr);
    EXPECT_EQ(cos(0.0), 1.0);
    EXPECT_EQ(sqrt(9.0), 3.0);

    // libstdc++ already maps it, so binding only what is loaded finds it too.
    Cos again = nullptr;
    const std::array mapped = {"libm.so.6"};
    const std::array one = {library_symbol("cos", again)};
    ASSERT_TRUE(try_bind_library(mapped, one, LibraryLoad::IfLoaded).has_value());
    EXPECT_EQ(again, cos);
}

TEST(DynamicLibrary, NamesWhatIsMissingAndFillsNoSlot) {
    struct Case {
        std::vector<const char*> sonames;
        LibraryLoad load;
        const char* symbol;
        std::string message;
    };
    const Case cases[] = {
        {{"liborvik-no-such-library.so.1"}, LibraryLoad::Open, "cos",
         "opening liborvik-no-such-library.so.1: liborvik-no-such-library.so.1: cannot open shared object file: "
         "No such file or directory"},
        {{"liborvik-a.so.1", "liborvik-b.so.2"}, LibraryLoad::Open, "cos",
         "opening liborvik-a.so.1 or liborvik-b.so.2: liborvik-b.so.2: cannot open shared object file: "
         "No such file or directory"},
        // Installed (the HTTP client opens it) but not mapped here: left unloaded.
        {{"libcurl.so.4"}, LibraryLoad::IfLoaded, "cos", "opening libcurl.so.4: not loaded"},
        // The first symbol is found, the second is not: neither slot is filled.
        {{"libm.so.6"}, LibraryLoad::Open, "orvik_no_such_function", "binding orvik_no_such_function from libm.so.6: no such symbol"},
    };
    for (const auto& c : cases) {
        Cos found = nullptr;
        Cos missing = nullptr;
        const std::array symbols = {library_symbol("cos", found), library_symbol(c.symbol, missing)};
        const auto bound = try_bind_library(c.sonames, symbols, c.load);
        ASSERT_FALSE(bound.has_value()) << c.message;
        EXPECT_EQ(bound.error(), c.message);
        EXPECT_EQ(found, nullptr) << c.message;
        EXPECT_EQ(missing, nullptr) << c.message;
    }
}

}  // namespace
}  // namespace orvik::util
