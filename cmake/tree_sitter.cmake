# The tree-sitter core and the Bash and PowerShell grammars, compiled from the
# C sources of the npm packages pinned in third_party/ (never run, only compiled).
set(TS_ROOT ${ORVIK_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
set(TS_BASH ${ORVIK_NODE_MODULES}/tree-sitter-bash/src)
set(TS_PWSH ${ORVIK_NODE_MODULES}/tree-sitter-powershell/src)
if(NOT EXISTS ${TS_ROOT}/src/lib.c)
  message(FATAL_ERROR "tree-sitter sources missing: run scripts/setup (npm ci in third_party/)")
endif()

add_library(orvik_tree_sitter STATIC
  ${TS_ROOT}/src/lib.c
  ${TS_BASH}/parser.c ${TS_BASH}/scanner.c
  ${TS_PWSH}/parser.c ${TS_PWSH}/scanner.c)
set_source_files_properties(${TS_BASH}/parser.c ${TS_BASH}/scanner.c
  PROPERTIES INCLUDE_DIRECTORIES ${TS_BASH})
set_source_files_properties(${TS_PWSH}/parser.c ${TS_PWSH}/scanner.c
  PROPERTIES INCLUDE_DIRECTORIES ${TS_PWSH})
target_include_directories(orvik_tree_sitter SYSTEM
  PUBLIC ${TS_ROOT}/include
  PRIVATE ${TS_ROOT}/src)
# Each grammar defines the same static names, so its files never share a unity batch.
set_target_properties(orvik_tree_sitter PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
target_compile_definitions(orvik_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(orvik_tree_sitter PRIVATE -w -O2)
