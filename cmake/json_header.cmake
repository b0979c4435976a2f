# A copy of the system's nlohmann/json.hpp without its two string-literal
# operators, found before the system one by every target and the precompiled
# headers. The operators are plain inline functions that call parse(), so
# every file that includes the header instantiates the whole parser even
# though nothing here uses them; without them a file that only includes the
# header costs about a third less to compile.
get_target_property(orvik_json_system_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(ORVIK_JSON_SYSTEM_HEADER nlohmann/json.hpp HINTS ${orvik_json_system_dirs} REQUIRED NO_CACHE)
get_filename_component(orvik_json_system_include ${ORVIK_JSON_SYSTEM_HEADER} DIRECTORY)

set(orvik_json_include ${CMAKE_BINARY_DIR}/include)
file(READ ${ORVIK_JSON_SYSTEM_HEADER} orvik_json_text)

# Cuts `what` out of orvik_json_text: from `begin` through the first `end`
# after it. A header without them is a version this file does not know.
function(orvik_json_cut what begin end)
  string(FIND "${orvik_json_text}" "${begin}" from)
  if(NOT from EQUAL -1)
    string(SUBSTRING "${orvik_json_text}" ${from} -1 rest)
    string(FIND "${rest}" "${end}" length)
  endif()
  if(from EQUAL -1 OR length EQUAL -1)
    message(FATAL_ERROR "${ORVIK_JSON_SYSTEM_HEADER} has no ${what} where nlohmann/json 3.11.2 has "
      "them, so cmake/json_header.cmake cannot trim it: a different version of the header needs "
      "new markers there.")
  endif()
  string(LENGTH "${end}" end_length)
  math(EXPR to "${from} + ${length} + ${end_length}")
  string(SUBSTRING "${orvik_json_text}" 0 ${from} head)
  string(SUBSTRING "${orvik_json_text}" ${to} -1 tail)
  set(orvik_json_text "${head}${tail}" PARENT_SCOPE)
endfunction()

orvik_json_cut("string-literal operators"
  "inline namespace literals\n{\ninline namespace json_literals\n{\n" "}  // namespace literals\n")
orvik_json_cut("global using-declarations of the string-literal operators"
  "#if JSON_USE_GLOBAL_UDLS\n" "#endif\n")
string(FIND "${orvik_json_text}" "operator \"\" _json" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "${ORVIK_JSON_SYSTEM_HEADER} still has a JSON string-literal operator after "
    "trimming: cmake/json_header.cmake does not know this version of the header.")
endif()

# Written only when the text changes: a new time stamp would rebuild both
# precompiled headers and everything after them on every configure.
file(MAKE_DIRECTORY ${orvik_json_include}/nlohmann)
file(WRITE ${CMAKE_BINARY_DIR}/json.hpp.trimmed "${orvik_json_text}")
file(COPY_FILE ${CMAKE_BINARY_DIR}/json.hpp.trimmed ${orvik_json_include}/nlohmann/json.hpp ONLY_IF_DIFFERENT)
file(COPY_FILE ${orvik_json_system_include}/json_fwd.hpp ${orvik_json_include}/nlohmann/json_fwd.hpp ONLY_IF_DIFFERENT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ORVIK_JSON_SYSTEM_HEADER} ${orvik_json_system_include}/json_fwd.hpp)

# On the imported target itself, so whatever links the JSON library sees the
# trimmed copy first; imported include folders are system ones (no warnings).
set_property(TARGET nlohmann_json::nlohmann_json PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES ${orvik_json_include} ${orvik_json_system_dirs})
