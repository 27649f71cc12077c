# Registers the cases of one GoogleTest executable with CTest; CTest reads it
# (through the directory's TEST_INCLUDE_FILES) after the executable's
# parameter file from mrz_add_test, whose MRZ_TEST_* variables it uses.
#
# Every suite is one test, "<prefix><suite>.*", running all its cases in one
# process; a case named in MRZ_TEST_ALONE is a test of its own under its full
# name ("<prefix><suite>.<case>") and left out of its suite's run. A test
# whose cases were all skipped counts as skipped.

cmake_policy(VERSION 3.25)

# GoogleTest's summary when nothing failed and nothing passed, up to the end
# of the output (anything after it, a sanitizer's report say, is a failure).
set(mrz_all_skipped
  "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")

# The executable's own environment travels in the command: executables of one
# directory may share test names, and a property set by name lands on all.
function(mrz_register_test_case name filter)
  set(command ${MRZ_TEST_RUNNER} "${MRZ_TEST_EXECUTABLE}" "--gtest_filter=${filter}")
  if(MRZ_TEST_ENV)
    list(PREPEND command "${MRZ_TEST_CMAKE}" -E env ${MRZ_TEST_ENV})
  endif()
  add_test("${MRZ_TEST_PREFIX}${name}" ${command})
  set_tests_properties("${MRZ_TEST_PREFIX}${name}" PROPERTIES
    WORKING_DIRECTORY "${MRZ_TEST_WORKING_DIRECTORY}"
    ENVIRONMENT "${MRZ_TEST_EMULATOR_ENV}"
    SKIP_REGULAR_EXPRESSION "${mrz_all_skipped}")
  if(MRZ_TEST_LABELS)
    set_tests_properties("${MRZ_TEST_PREFIX}${name}" PROPERTIES LABELS "${MRZ_TEST_LABELS}")
  endif()
endfunction()

function(mrz_register_test_suites)
  if(NOT EXISTS "${MRZ_TEST_LISTING}")
    add_test(${MRZ_TEST_NAME}_NOT_BUILT ${MRZ_TEST_NAME}_NOT_BUILT)
    return()
  endif()
  file(STRINGS "${MRZ_TEST_LISTING}" cases)
  set(suites "")
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
    if(NOT DEFINED mrz_alone_${suite})
      list(APPEND suites "${suite}")
      set(mrz_alone_${suite} "")
      set(mrz_grouped_${suite} FALSE)
    endif()
    if(case IN_LIST MRZ_TEST_ALONE)
      list(APPEND mrz_alone_${suite} "${case}")
    else()
      set(mrz_grouped_${suite} TRUE)
    endif()
  endforeach()
  foreach(case IN LISTS MRZ_TEST_ALONE)
    if(NOT case IN_LIST cases)
      message(WARNING "${MRZ_TEST_NAME} has no case ${case} (listed to run alone)")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    if(mrz_grouped_${suite})
      set(filter "${suite}.*")
      if(mrz_alone_${suite})
        list(JOIN mrz_alone_${suite} ":" alone)
        string(APPEND filter "-${alone}")
      endif()
      mrz_register_test_case("${suite}.*" "${filter}")
    endif()
    foreach(case IN LISTS mrz_alone_${suite})
      mrz_register_test_case("${case}" "${case}")
    endforeach()
  endforeach()
endfunction()

mrz_register_test_suites()
