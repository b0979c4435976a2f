# Debian packages the build uses; scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/json_header.cmake)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(yaml-cpp REQUIRED)
find_package(Boost REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

# The C libraries, fmt and toml++ go into our binaries, not beside them: each
# shared library is one more to map and relocate before main, and the C++ ones
# would bring libstdc++.so back into a statically linked orvik.
find_library(ORVIK_PCRE2_ARCHIVE libpcre2-8.a REQUIRED)
find_library(ORVIK_LIBYAML_ARCHIVE libyaml.a REQUIRED)
add_library(orvik_pcre2 INTERFACE)
target_include_directories(orvik_pcre2 SYSTEM INTERFACE ${PCRE2_INCLUDE_DIRS})
target_link_libraries(orvik_pcre2 INTERFACE ${ORVIK_PCRE2_ARCHIVE})
add_library(orvik::pcre2 ALIAS orvik_pcre2)
add_library(orvik_libyaml INTERFACE)
target_include_directories(orvik_libyaml SYSTEM INTERFACE ${LIBYAML_INCLUDE_DIRS})
target_link_libraries(orvik_libyaml INTERFACE ${ORVIK_LIBYAML_ARCHIVE})
add_library(orvik::libyaml ALIAS orvik_libyaml)
add_library(orvik_tomlplusplus INTERFACE)
target_include_directories(orvik_tomlplusplus SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
target_compile_definitions(orvik_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
add_library(orvik::tomlplusplus ALIAS orvik_tomlplusplus)
add_library(orvik_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cpp)
target_include_directories(orvik_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(orvik_fmt PRIVATE -w)

set(ORVIK_NODE_MODULES ${PROJECT_SOURCE_DIR}/third_party/node_modules)

# Flags for our own code only.
add_library(orvik_build_flags INTERFACE)
# GCC 12 warns about designated initialisers that leave members to their
# defaults, the idiom for option structs here; GCC 13 no longer does.
target_compile_options(orvik_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# No absolute paths in flags every file gets: they would make each checkout's
# objects differ and defeat the shared compiler cache.
target_compile_definitions(orvik_build_flags INTERFACE ORVIK_VERSION="${PROJECT_VERSION}")
target_link_libraries(orvik_build_flags INTERFACE Threads::Threads nlohmann_json::nlohmann_json orvik_fmt)
# Not in the fuzzing build: clang warns of other things than GCC.
if(ORVIK_WERROR AND NOT ORVIK_FUZZ)
  target_compile_options(orvik_build_flags INTERFACE -Werror)
endif()
if(ORVIK_SANITIZE STREQUAL "thread")
  # GCC warns of each standalone fence, which TSan does not model: accesses
  # one orders would show as a report, for tests/tsan.supp to name.
  target_compile_options(orvik_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(orvik_build_flags INTERFACE -fsanitize=thread)
elseif(ORVIK_SANITIZE)
  # Undefined behaviour stops the program, so a test that hits it fails. GCC's
  # instrumentation makes it warn of uninitialised reads inside libstdc++ that
  # the normal build does not see; the sanitizers check those reads anyway.
  target_compile_options(orvik_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -Wno-maybe-uninitialized)
  # Not position-independent: the sanitizers' data holds a great many pointers
  # that the loader would relocate on every start, a quarter of a second for
  # orvik and each test program here, and the tests start thousands of them.
  target_link_options(orvik_build_flags INTERFACE -fsanitize=address,undefined -no-pie)
endif()
# Fuzzing build (scripts/fuzz): clang with libFuzzer's coverage plus ASan and
# UBSan. clang 16 reports concepts as 201907 although it implements what
# libstdc++ 12's <expected> needs, so the feature macro is raised for it.
option(ORVIK_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)
if(ORVIK_FUZZ)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  target_compile_options(orvik_build_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orvik_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# One precompiled header for the standard library, fmt and the JSON header,
# reused by every target of ours.
add_library(orvik_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(orvik_pch PUBLIC orvik_build_flags)
target_precompile_headers(orvik_pch PUBLIC
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <functional>
  <map> <memory> <mutex> <optional> <span> <stop_token> <string> <string_view>
  <thread> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# The same plus GoogleTest for the test executables and their support code,
# which would otherwise each parse gtest.h again.
# Test code itself compiles without optimisation: its own speed does not
# matter (the code under test keeps its flags), and it is half of the build.
# Every user of this header must compile the same way (tests/support).
add_library(orvik_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(orvik_test_pch PUBLIC orvik_build_flags GTest::gtest)
target_compile_options(orvik_test_pch PUBLIC -O0)
target_precompile_headers(orvik_test_pch PUBLIC
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <functional>
  <map> <memory> <mutex> <optional> <span> <stop_token> <string> <string_view>
  <thread> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h>)
