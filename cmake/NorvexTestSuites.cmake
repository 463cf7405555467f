# Read by ctest (not by the configure step): lists a gtest program's tests and registers one ctest
# test per gtest suite, so that a suite's tests share one sanitized process. A sanitized program's
# start and its leak check at exit cost a third of a CPU-second or more, which, paid for each of
# the suite's tests, was a sixth of the whole run's time.
#
# norvex_write_suites(EXECUTABLE <path> WORKING_DIRECTORY <dir> CTEST_FILE <file>
#                     DISCOVERY_TIMEOUT <seconds> GROUPS <n>)
# with, in the caller, FILTER_<i> (gtest filter), TIMEOUT_<i> (seconds per test) and PAIRS_<i>
# (property text, already written as " NAME [==[value]==] ...") for each group i of 0..n.
# Group i > 0 takes the tests that match FILTER_i, group 0 those no other group takes. A
# suite whose tests all fall in one group is one test named "<suite>.*"; a suite split across
# groups keeps one test per gtest test, named "<suite>.<test>".

# The regular expression of one positive gtest pattern ("Suite.Name*", "?" and "*" wildcards).
function(_norvex_gtest_pattern_regex pattern out)
  string(REGEX REPLACE "([][.+^$()|\\{}])" "\\\\\\1" re "${pattern}")
  string(REPLACE "*" ".*" re "${re}")
  string(REPLACE "?" "." re "${re}")
  set(${out} "^${re}$" PARENT_SCOPE)
endfunction()

function(_norvex_matches_filter name filter out)
  set(${out} FALSE PARENT_SCOPE)
  string(REPLACE ":" ";" patterns "${filter}")
  foreach(pattern IN LISTS patterns)
    _norvex_gtest_pattern_regex("${pattern}" re)
    if(name MATCHES "${re}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(norvex_write_suites)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIRECTORY;CTEST_FILE;DISCOVERY_TIMEOUT;GROUPS"
                        "" ${ARGN})
  # The per-group values are read by name from the caller: a filter or property text may hold
  # semicolons, which arguments would split.
  execute_process(
    COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
    TIMEOUT ${ARG_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n${output}")
  endif()

  # Each test's suite and group, in the program's order. Parameter comments ("# GetParam() = ...")
  # are dropped; disabled tests are left out, as gtest leaves them out of a run.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      set(test "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_|/DISABLED_" OR test MATCHES "^DISABLED_")
        continue()
      endif()
      set(group 0)
      if(ARG_GROUPS GREATER 0)
        foreach(i RANGE 1 ${ARG_GROUPS})
          _norvex_matches_filter("${suite}.${test}" "${FILTER_${i}}" hit)
          if(hit)
            set(group ${i})
            break()
          endif()
        endforeach()
      endif()
      string(MAKE_C_IDENTIFIER "${suite}" key)
      if(NOT DEFINED tests_${key})
        list(APPEND suites "${suite}")
        set(groups_${key} "")
      endif()
      list(APPEND tests_${key} "${test}")
      list(APPEND groups_${key} ${group})
    endif()
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(distinct ${groups_${key}})
    list(REMOVE_DUPLICATES distinct)
    list(LENGTH distinct ngroups)
    list(LENGTH tests_${key} ntests)
    if(ngroups EQUAL 1)
      # The limit catches hangs: a test's own limit for each test, at most fifteen minutes for the
      # suite unless one test may take longer. The suite is skipped when every one of its tests
      # skipped itself: gtest then counts all of them as skipped ("0 tests passed" alone is also
      # what a suite whose every test failed prints).
      math(EXPR timeout "${TIMEOUT_${distinct}} * ${ntests}")
      if(timeout GREATER 900)
        set(timeout 900)
      endif()
      if(timeout LESS TIMEOUT_${distinct})
        set(timeout ${TIMEOUT_${distinct}})
      endif()
      if(ntests EQUAL 1)
        set(skipped "1 test")
      else()
        set(skipped "${ntests} tests")
      endif()
      string(APPEND script
        "add_test([==[${suite}.*]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY "
        "[==[${ARG_WORKING_DIRECTORY}]==] TIMEOUT ${timeout} "
        "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\] ${skipped}, listed below]==]"
        "${PAIRS_${distinct}})\n")
    else()
      math(EXPR last "${ntests} - 1")
      foreach(j RANGE ${last})
        list(GET tests_${key} ${j} test)
        list(GET groups_${key} ${j} group)
        string(APPEND script
          "add_test([==[${suite}.${test}]==] [==[${ARG_EXECUTABLE}]==] "
          "[==[--gtest_filter=${suite}.${test}]==])\n"
          "set_tests_properties([==[${suite}.${test}]==] PROPERTIES WORKING_DIRECTORY "
          "[==[${ARG_WORKING_DIRECTORY}]==] TIMEOUT ${TIMEOUT_${group}} "
          "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${PAIRS_${group}})\n")
      endforeach()
    endif()
  endforeach()
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()
