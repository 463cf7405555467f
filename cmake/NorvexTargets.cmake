# Helpers that turn one folder into one package. A package folder's CMakeLists.txt is two lines:
#
#   norvex_package(norvex_config LINKS norvex_base)
#   norvex_tests(norvex_config)
#
# The sources are the folder's *.cpp files; *_test.cpp files form the package's test binary and
# *_bench.cpp files its benchmark binary, and a *_test_main.cpp file is the main of the test
# binaries that name it (norvex_tests MAIN). A package links only what it names in LINKS, which is
# how the layering stays honest.

set(NORVEX_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 misreads inlined std::string, std::optional and std::memcmp code at -O2: -Wrestrict,
# -Wstringop-overread and -Wmaybe-uninitialized fire inside libstdc++ on sound code (59 places
# in the tests alone) and stop an optimised build with tests. Later compilers and unoptimised
# builds keep all three.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND NORVEX_WARNINGS -Wno-restrict -Wno-stringop-overread -Wno-maybe-uninitialized)
endif()
if(NORVEX_WERROR)
  list(APPEND NORVEX_WARNINGS -Werror)
endif()

# How long ctest waits for a test program to list its tests. Listing takes about a second, but
# the first start of a 200 MB sanitized program after the build reads it from disk, which on a
# loaded machine took past gtest's default of 5 s and failed the whole run.
set(NORVEX_DISCOVERY_TIMEOUT 120)

# The start order of a run without timings of its own: see norvex_test_group.
set(NORVEX_GUI_TEST_COST 1000)
set(NORVEX_E2E_TEST_COST 100)

function(norvex_collect out_var dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(sources)
  set(tests)
  set(benches)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches "${f}")
    elseif(f MATCHES "_test_main\\.cpp$")
      # A main that test binaries name; no part of the package.
    else()
      list(APPEND sources "${f}")
    endif()
  endforeach()
  set(${out_var}_SOURCES ${sources} PARENT_SCOPE)
  set(${out_var}_TESTS ${tests} PARENT_SCOPE)
  set(${out_var}_BENCHES ${benches} PARENT_SCOPE)
endfunction()

# norvex_package(<target> [LINKS <targets>...] [PRIVATE_LINKS <targets>...])
# A folder of headers only (plain records) becomes an interface library; it has nothing of its own
# to link privately.
function(norvex_package target)
  cmake_parse_arguments(ARG "" "" "LINKS;PRIVATE_LINKS" ${ARGN})
  norvex_collect(pkg "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT pkg_SOURCES)
    if(ARG_PRIVATE_LINKS)
      message(FATAL_ERROR "${target} has no sources, so nothing to link PRIVATE_LINKS into")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
    return()
  endif()
  add_library(${target} STATIC ${pkg_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE ${NORVEX_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
endfunction()

# norvex_tests(<package target> [LINKS <extra targets>...] [LABEL <label>] [MAIN <source>])
# Builds <package>_test from the folder's *_test.cpp files and <package>_bench from its
# *_bench.cpp files (benchmarks only when NORVEX_BENCHMARKS is on). The test binary's main is
# gtest's, or the one in the MAIN source (a *_test_main.cpp file).
function(norvex_tests target)
  cmake_parse_arguments(ARG "" "LABEL;MAIN" "LINKS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  norvex_collect(pkg "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NORVEX_TESTS AND pkg_TESTS)
    if(ARG_MAIN)
      add_executable(${target}_test ${pkg_TESTS} "${ARG_MAIN}")
      set_source_files_properties("${ARG_MAIN}" TARGET_DIRECTORY ${target}_test
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      set(test_main GTest::gtest)
    else()
      add_executable(${target}_test ${pkg_TESTS})
      set(test_main GTest::gtest_main)
    endif()
    target_compile_options(${target}_test PRIVATE ${NORVEX_WARNINGS})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_LINKS} GTest::gmock ${test_main})
    target_compile_definitions(${target}_test PRIVATE
      NORVEX_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    norvex_discover_tests(${target}_test LABELS ${ARG_LABEL} TIMEOUT 300)
  endif()
  if(NORVEX_BENCHMARKS AND pkg_BENCHES)
    add_executable(${target}_bench ${pkg_BENCHES})
    target_compile_options(${target}_bench PRIVATE ${NORVEX_WARNINGS})
    target_link_libraries(${target}_bench PRIVATE ${target} ${ARG_LINKS} benchmark::benchmark_main)
  endif()
endfunction()

# Appends to the list props_var what a test's labels ask of the run. A test under a virtual display
# starts an X server and sanitized Qt programs of its own; such tests go in two lanes, taken in
# turn by registration, and the tests of one lane take turns, so that a loaded machine never runs
# more than two displays at once. The lanes are still long chains, so they start before
# everything else, and the end-to-end tests, which mostly wait, next: ctest orders a run without
# timings of its own (a clean clone's) by COST, then by the order of registration, which put both
# near the end.
function(_norvex_label_properties labels props_var)
  set(props ${${props_var}})
  if("gui" IN_LIST labels)
    get_property(lane GLOBAL PROPERTY NORVEX_GUI_LANE)
    if(NOT lane)
      set(lane 0)
    endif()
    math(EXPR next "(${lane} + 1) % 2")
    set_property(GLOBAL PROPERTY NORVEX_GUI_LANE ${next})
    list(APPEND props RESOURCE_LOCK virtual_display_${lane} COST ${NORVEX_GUI_TEST_COST})
  elseif("e2e" IN_LIST labels)
    list(APPEND props COST ${NORVEX_E2E_TEST_COST})
  endif()
  set(${props_var} ${props} PARENT_SCOPE)
endfunction()

# norvex_discover_tests(<test program> [LABELS <labels>...] [TIMEOUT <seconds>]
#                       [PROPERTIES <name> <value>...])
# Registers each test of a gtest program with ctest, found by listing the program when the suite
# runs. The discovery waits for the end of the folder's CMakeLists.txt, so that norvex_test_group
# calls after this one still apply.
function(norvex_discover_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  _norvex_label_properties("${ARG_LABELS}" ARG_PROPERTIES)
  set_target_properties(${target} PROPERTIES NORVEX_TEST_GROUPS 0
    NORVEX_TEST_GROUP_0_FILTER "" NORVEX_TEST_GROUP_0_LABELS "${ARG_LABELS}"
    NORVEX_TEST_GROUP_0_TIMEOUT ${ARG_TIMEOUT})
  set_property(TARGET ${target} PROPERTY NORVEX_TEST_GROUP_0_PROPERTIES ${ARG_PROPERTIES})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _norvex_discover_tests [[${target}]])")
endfunction()

# norvex_test_group(<test program> FILTER <gtest filter> [LABELS <labels>...] [TIMEOUT <seconds>]
#                   [PROPERTIES <name> <value>...])
# Gives the program's tests that match the filter (gtest's "Suite.Name:Other.*", positive
# patterns only) their own labels, time limit and properties in place of the program's; its other
# tests keep the program's. Groups of one program must not overlap. The labels: unit; e2e, a test
# that drives two or more application objects or programs; gui, a test under a virtual X server
# of its own; interop; fuzz.
function(norvex_test_group target)
  cmake_parse_arguments(ARG "" "FILTER;TIMEOUT" "LABELS;PROPERTIES" ${ARGN})
  if(NOT TARGET ${target})
    return()  # the tests are not built
  endif()
  if(NOT ARG_FILTER OR ARG_FILTER MATCHES "(^|:)-")
    message(FATAL_ERROR "norvex_test_group(${target}): FILTER takes positive gtest patterns")
  endif()
  get_target_property(count ${target} NORVEX_TEST_GROUPS)
  if(NOT count MATCHES "^[0-9]+$")
    message(FATAL_ERROR "norvex_test_group(${target}) needs norvex_discover_tests(${target})")
  endif()
  if(NOT ARG_TIMEOUT)
    get_target_property(ARG_TIMEOUT ${target} NORVEX_TEST_GROUP_0_TIMEOUT)
  endif()
  if(NOT ARG_LABELS)
    get_target_property(ARG_LABELS ${target} NORVEX_TEST_GROUP_0_LABELS)
  endif()
  _norvex_label_properties("${ARG_LABELS}" ARG_PROPERTIES)
  math(EXPR count "${count} + 1")
  set_target_properties(${target} PROPERTIES NORVEX_TEST_GROUPS ${count}
    NORVEX_TEST_GROUP_${count}_FILTER "${ARG_FILTER}"
    NORVEX_TEST_GROUP_${count}_LABELS "${ARG_LABELS}"
    NORVEX_TEST_GROUP_${count}_TIMEOUT ${ARG_TIMEOUT})
  set_property(TARGET ${target} PROPERTY NORVEX_TEST_GROUP_${count}_PROPERTIES ${ARG_PROPERTIES})
endfunction()

# The deferred half of norvex_discover_tests: a file that ctest reads, which lists the program
# when it is newer than the last listing and registers its tests one suite at a time
# (cmake/NorvexTestSuites.cmake), each with its group's labels, time limit and properties.
function(_norvex_discover_tests target)
  get_target_property(count ${target} NORVEX_TEST_GROUPS)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(vars "")
  foreach(i RANGE ${count})
    get_target_property(filter ${target} NORVEX_TEST_GROUP_${i}_FILTER)
    get_target_property(labels ${target} NORVEX_TEST_GROUP_${i}_LABELS)
    get_target_property(timeout ${target} NORVEX_TEST_GROUP_${i}_TIMEOUT)
    get_target_property(properties ${target} NORVEX_TEST_GROUP_${i}_PROPERTIES)
    if(NOT properties)
      set(properties "")
    endif()
    if(NOT filter)
      set(filter "")
    endif()
    # Each value bracket-quoted, so that a list stays one value.
    set(pairs " LABELS [==[${labels}]==]")
    list(LENGTH properties n)
    math(EXPR odd "${n} % 2")
    if(odd)
      message(FATAL_ERROR "${target}: the test properties ${properties} are not name-value pairs")
    endif()
    while(properties)
      list(POP_FRONT properties name value)
      string(APPEND pairs " ${name} [==[${value}]==]")
    endwhile()
    string(APPEND vars "    set(FILTER_${i} [===[${filter}]===])\n"
                       "    set(TIMEOUT_${i} ${timeout})\n"
                       "    set(PAIRS_${i} [===[${pairs}]===])\n")
  endforeach()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(_exe [==[$<TARGET_FILE:${target}>]==])
if(EXISTS \"\${_exe}\")
  if(NOT EXISTS [==[${ctest_file}]==] OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN \"\${_exe}\" OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
${vars}    include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/NorvexTestSuites.cmake]==])
    norvex_write_suites(EXECUTABLE \"\${_exe}\" WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      CTEST_FILE [==[${ctest_file}]==] DISCOVERY_TIMEOUT ${NORVEX_DISCOVERY_TIMEOUT} GROUPS ${count})
  endif()
  include([==[${ctest_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt, so a new package needs no line in its
# parent. A folder holding packages below it (storage/, discovery/) calls this in its own file.
function(norvex_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# dovavarod_package(<target> [LINKS <targets>...] [PRIVATE_LINKS <targets>...] [EMBED <files>...])
# A package of the desktop shell: norvex_package, plus data files carried in the program. Each file
# named after EMBED (relative to the folder) becomes dovavarod::embedded::<target>_<path> with its
# length in <target>_<path>_size, where <path> is the relative path with every character other than
# a letter or digit turned into "_" (texts/en.json of dovavarod_catalog gives
# dovavarod_catalog_texts_en_json). The bytes are taken at build time; nothing is read at run time.
function(dovavarod_package target)
  cmake_parse_arguments(ARG "" "" "LINKS;PRIVATE_LINKS;EMBED" ${ARGN})
  norvex_package(${target} LINKS ${ARG_LINKS} PRIVATE_LINKS ${ARG_PRIVATE_LINKS})
  if(ARG_EMBED)
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "INTERFACE_LIBRARY")
      message(FATAL_ERROR "${target} has no sources, so nothing to embed its files into")
    endif()
  endif()
  foreach(file IN LISTS ARG_EMBED)
    string(MAKE_C_IDENTIFIER "${target}_${file}" symbol)
    set(in "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND "${CMAKE_COMMAND}" "-DIN=${in}" "-DOUT=${out}" "-DSYMBOL=${symbol}"
              -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
      DEPENDS "${in}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
      COMMENT "Embedding ${file}"
      VERBATIM)
    target_sources(${target} PRIVATE "${out}")
  endforeach()
endfunction()
