# orvik_area(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...]
#            [TEST_PROCESSORS N])
#
# One static library per area of core/src, so areas build and test on their
# own; orvik_core links them all. TESTS become one test executable per area.
function(orvik_area name)
  cmake_parse_arguments(A "" "TEST_PROCESSORS" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib orvik_${name})
  add_library(${lib} STATIC ${A_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/core/src)
  target_link_libraries(${lib} PUBLIC orvik_build_flags ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_precompile_headers(${lib} REUSE_FROM orvik_pch)
  set_property(GLOBAL APPEND PROPERTY ORVIK_AREAS ${lib})
  if(A_TESTS)
    if(NOT A_TEST_PROCESSORS)
      set(A_TEST_PROCESSORS 1)
    endif()
    orvik_test(${name} SOURCES ${A_TESTS} DEPS ${lib} ${A_TEST_DEPS} PROCESSORS ${A_TEST_PROCESSORS})
  endif()
endfunction()

# orvik_test(NAME SOURCES ... DEPS ... [PROCESSORS N]): a GoogleTest executable
# orvik_NAME_test. PROCESSORS tells ctest how many of its -j slots each test
# takes, so heavy tests (a whole browser each) do not crowd the machine.
function(orvik_test name)
  cmake_parse_arguments(T "" "PROCESSORS" "SOURCES;DEPS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  set(exe orvik_${name}_test)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_DEPS} orvik_test_support)
  target_precompile_headers(${exe} REUSE_FROM orvik_test_pch)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${name} PROCESSORS ${T_PROCESSORS}
    DISCOVERY_TIMEOUT 60)
endfunction()
