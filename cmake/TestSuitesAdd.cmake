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
# Suites are run in groups of neighbours (in the program's order), one process per group: each
# process of the sanitizer build pays a fixed start and exit (see TestSuites.cmake), which most
# suites' own tests do not reach. A group ends at
# ${suites_per_group} suites or ${tests_per_group} tests, so a long program still spreads over
# enough entries to keep every core busy. The entry is named after its suites joined by "+":
# `ctest -R '(^|\+)Suite($|\+)'` runs the entry that holds that suite. A suite whose name
# ends in "Alone" (tests of many seconds, such as end-to-end tables) is an entry by itself, so
# that ctest runs it beside the others instead of after its neighbours.
set(suites_per_group 8)
set(tests_per_group 48)
set(groups "")
set(group "")
set(group_tests 0)
foreach(suite IN LISTS suites)
  if(suite MATCHES "Alone$")
    list(APPEND groups "${suite}")
    continue()
  endif()
  list(APPEND group "${suite}")
  math(EXPR group_tests "${group_tests} + ${count_${suite}}")
  list(LENGTH group group_size)
  if(group_size GREATER_EQUAL suites_per_group OR group_tests GREATER_EQUAL tests_per_group)
    string(REPLACE ";" "+" joined "${group}")
    list(APPEND groups "${joined}")
    set(group "")
    set(group_tests 0)
  endif()
endforeach()
if(group)
  string(REPLACE ";" "+" joined "${group}")
  list(APPEND groups "${joined}")
endif()

set(content "")
foreach(joined IN LISTS groups)
  string(REPLACE "+" ";" members "${joined}")
  # A hung test stops its whole entry; give it as long as its first test would have had alone
  # and a fair share more for each further one.
  set(count 0)
  set(filter "")
  foreach(suite IN LISTS members)
    math(EXPR count "${count} + ${count_${suite}}")
    list(APPEND filter "${suite}.*")
  endforeach()
  string(REPLACE ";" ":" filter "${filter}")
  math(EXPR timeout "${timeout_per_test} + 30 * (${count} - 1)")
  string(APPEND content
    "add_test([==[${joined}]==] [==[${executable}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${joined}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]"
    " TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==]")
  if(environment)
    string(APPEND content " ENVIRONMENT [==[${environment}]==]")
  endif()
  string(APPEND content ")\n")
endforeach()
file(WRITE "${list_file}" "${content}")
