# GoogleTest suites as ctest entries: the suites of a program in groups of neighbours, one
# process per group, instead of one entry per test.
#
# Every test process of the sanitizer build pays over half a second of CPU to start: GCC's
# AddressSanitizer registers each of the undefined-behaviour checker's per-check records as a
# global of its own (1.7 million in the core program, 220 MB of writable data) and poisons its
# red zone; the leak checker's scan of that data at exit is a tenth more. With a thousand tests
# under a second each, that was most of the test run. A group shares one process; its tests still run in their own
# fixtures, and a failure prints the failing test's name in GoogleTest's summary, which
# `ctest --output-on-failure` shows. Tests must therefore not depend on running alone: a test
# that fails only beside its neighbours has a real fault (state left behind).
#
#   tessik_add_test_suites(<target> [TIMEOUT <seconds per test>] [ENVIRONMENT <var=value>...])
#
# The suites are listed when ctest starts (like gtest_discover_tests' PRE_TEST mode), so that
# building does not run the test binary.

set(TESSIK_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesAdd.cmake)

function(tessik_add_test_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(executable [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(EXISTS \"\${executable}\")
  if(NOT EXISTS \"\${list_file}\" OR NOT \"\${list_file}\" IS_NEWER_THAN \"\${executable}\"
     OR NOT \"\${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
     OR NOT \"\${list_file}\" IS_NEWER_THAN [==[${TESSIK_TEST_SUITES_SCRIPT}]==])
    set(working_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(timeout_per_test ${ARG_TIMEOUT})
    set(environment [==[${ARG_ENVIRONMENT}]==])
    set(cmake_command [==[${CMAKE_COMMAND}]==])
    include([==[${TESSIK_TEST_SUITES_SCRIPT}]==])
  endif()
  include(\"\${list_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
