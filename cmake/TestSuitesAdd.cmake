# Run by ctest (see TestSuites.cmake): lists the suites of ${executable} and writes one ctest
# entry per suite into ${list_file}. Inputs: executable, list_file, working_dir,
# timeout_per_test, environment (a list of var=value), cmake_command.

# Listed in the environment the tests run in (a Qt test main may need its platform to start).
execute_process(
  COMMAND "${cmake_command}" -E env ${environment} "${executable}" --gtest_list_tests
  WORKING_DIRECTORY "${working_dir}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${executable} failed (${result}):\n${listing}")
endif()

# Brackets and semicolons (in the printed parameters) would upset CMake's list splitting.
string(REPLACE ";" "_" listing "${listing}")
string(REPLACE "[" "_" listing "${listing}")
string(REPLACE "]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

# A suite whose every test skipped itself (a peer program or namespace missing) counts as
# skipped. The pattern is anchored at the end of the output so that a failure or a leak report
# after the list of skipped tests never turns a failed run into a skipped one.
set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:(\n\\[  SKIPPED \\] [^\n]*)*\n*$")
set(content "")
foreach(suite IN LISTS suites)
  # A hung test stops its whole suite; give a suite as long as its first test would have had
  # alone and a fair share more for each further one.
  math(EXPR timeout "${timeout_per_test} + 30 * (${count_${suite}} - 1)")
  string(APPEND content
    "add_test([==[${suite}]==] [==[${executable}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]"
    " TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==]")
  if(environment)
    string(APPEND content " ENVIRONMENT [==[${environment}]==]")
  endif()
  string(APPEND content ")\n")
endforeach()
file(WRITE "${list_file}" "${content}")
