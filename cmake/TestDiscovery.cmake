# Lists the cases of a GoogleTest executable after it is linked (cmake -P,
# -D PARAMS=<the executable's parameter file from mrz_add_test>): runs it with
# --gtest_list_tests, through the build's emulator and with the test's
# environment, and writes the full case names ("Suite.Case"), one a line, to
# MRZ_TEST_LISTING.
cmake_minimum_required(VERSION 3.25)
include(${PARAMS})

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${MRZ_TEST_ENV} ${MRZ_TEST_RUNNER} ${MRZ_TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${MRZ_TEST_WORKING_DIRECTORY}
  TIMEOUT 300
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE ${MRZ_TEST_LISTING})
  message(FATAL_ERROR "${MRZ_TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${output}${errors}")
endif()

# Suites come as "Suite." lines, their cases indented below; a comment after
# "  # " names a type or value parameter. Other lines (gtest_main's greeting)
# are no part of the list.
string(REGEX REPLACE "  # [^\n]*" "" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suite "")
set(cases "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
  elseif(NOT suite STREQUAL "" AND line MATCHES "^  ([A-Za-z0-9_/]+)$")
    list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
  else()
    set(suite "")
  endif()
endforeach()
if(NOT cases)
  message(FATAL_ERROR "${MRZ_TEST_EXECUTABLE} lists no test case:\n${output}${errors}")
endif()
foreach(case IN LISTS MRZ_TEST_ALONE)
  if(NOT case IN_LIST cases)
    message(FATAL_ERROR "${MRZ_TEST_EXECUTABLE} has no case ${case} (listed to run alone)")
  endif()
endforeach()
list(JOIN cases "\n" text)
file(WRITE ${MRZ_TEST_LISTING} "${text}\n")
