# Test executables (GoogleTest) and their registration with CTest.

# Programs of the build that a test starts (mrzemu, the test programs,
# mrz_client) run the way CTest runs the test itself: through the build's
# emulator when there is one (qemu-i386 in the 32-bit build). Every test gets
# it in MRZ_TEST_EMULATOR, its command words separated by blanks (empty in a
# native build); tests/build_program.h puts it in front of a child's command.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " mrz_test_emulator_words)
set(MRZ_TEST_EMULATOR_ENV "MRZ_TEST_EMULATOR=${mrz_test_emulator_words}")

# GoogleTest's summary when nothing failed and nothing passed, up to the end
# of the output (anything after it, a sanitizer's report say, is a failure):
# a test whose cases were all skipped counts as skipped.
set(MRZ_TEST_ALL_SKIPPED
  "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")

# Compiles the test code of TARGET for a short build: the files of one
# executable in one translation unit (CMake's unity build), without
# optimisation, and with line tables only where the build has debugging
# information (enough for the file and line of a failure or a sanitizer's
# report; the code under test keeps the build's own flags). File-scope names, those of anonymous
# namespaces included, must therefore differ between the files of one
# executable; a file that keeps a neighbour's names is compiled alone:
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
function(mrz_test_code target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  target_compile_options(${target} PRIVATE -O0)
  if(" ${CMAKE_CXX_FLAGS_${config}} " MATCHES " -g ")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# Adds the GoogleTest executable NAME from the listed sources, linked with the
# listed libraries, and registers it with CTest as the test NAME, which runs
# every case of the executable in one process; GoogleTest's output names each
# case that failed. A case listed under ALONE ("Suite.Case") is a test of its
# own, named "<PREFIX>Suite.Case", and left out of the executable's run, so a
# test preset can leave it out by name.
#
# LABELS label the executable's tests (tests that run long carry the label
# `long`; the i386 preset, which runs under qemu, leaves them out). ENV
# entries (NAME=VALUE, without ';') are set for them.
function(mrz_add_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LABELS;ENV;ALONE" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  mrz_test_code(${name})

  foreach(entry IN LISTS T_ENV)
    if(entry MATCHES ";")
      message(FATAL_ERROR "mrz_add_test(${name}): ENV entry with ';': ${entry}")
    endif()
  endforeach()
  set(rest "*")
  if(T_ALONE)
    list(JOIN T_ALONE ":" alone)
    string(APPEND rest "-${alone}")
  endif()
  set(tests "")
  foreach(filter IN ITEMS "${rest}" ${T_ALONE})
    if(filter STREQUAL rest)
      set(test ${name})
    else()
      set(test ${T_PREFIX}${filter})
    endif()
    add_test(NAME ${test} COMMAND ${name} "--gtest_filter=${filter}")
    list(APPEND tests ${test})
  endforeach()
  set(environment ${MRZ_TEST_EMULATOR_ENV} ${T_ENV})
  set_tests_properties(${tests} PROPERTIES
    ENVIRONMENT "${environment}"
    SKIP_REGULAR_EXPRESSION "${MRZ_TEST_ALL_SKIPPED}"
    # A filter that meets no case (a renamed ALONE case) runs nothing.
    FAIL_REGULAR_EXPRESSION "\\[==========\\] Running 0 tests")
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
