# Test executables (GoogleTest) and their registration with CTest.

# Programs of the build that a test starts (mrzemu, the test programs,
# mrz_client) run the way CTest runs the test itself: through the build's
# emulator when there is one (qemu-i386 in the 32-bit build). Every test gets
# it in MRZ_TEST_EMULATOR, its command words separated by blanks (empty in a
# native build); tests/build_program.h puts it in front of a child's command.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " mrz_test_emulator_words)
set(MRZ_TEST_EMULATOR_ENV "MRZ_TEST_EMULATOR=${mrz_test_emulator_words}")

set(MRZ_TEST_DISCOVERY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestDiscovery.cmake)
set(MRZ_TEST_REGISTRATION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestRegistration.cmake)

# Compiles the test code of TARGET (test cases and the helper programs the
# tests start) for a short build: optimised builds compile it without
# optimisation (the code under test keeps the build's own flags), and the
# GoogleTest headers come precompiled, once per build tree.
function(mrz_test_code target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(TARGET mrz_test_pch AND NOT target STREQUAL "mrz_test_pch")
    target_precompile_headers(${target} REUSE_FROM mrz_test_pch)
    # The C checks of the headers are compiled as they stand.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      set_source_files_properties(${sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  # One precompiled header fits every test: all test code is compiled as
  # position-independent code of the form Qt's targets ask for (-fPIC), and
  # a header that does not fit a target's flags is said, not skipped.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fPIC -Winvalid-pch>)
endfunction()

# Adds the GoogleTest executable NAME from the listed sources, linked with the
# listed libraries, and registers it with CTest: one test per test suite,
# named "<suite>.*" (prefixed with PREFIX when one executable is built several
# times), which runs every case of the suite in one process; the output names
# each case that failed. A case listed under ALONE ("Suite.Case") is a test of
# its own under its full name, so a test preset can leave it out by name.
#
# LABELS label every test of the executable (cases that run long carry the
# label `long`; the i386 preset, which runs under qemu, leaves them out). ENV
# entries (NAME=VALUE, without ';') are set for every test and for the
# discovery run. Executables of one directory built from the same sources
# have the same test names: CTest sets the properties of a name on every test
# of that name, so such executables differ in PREFIX or carry the same LABELS.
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
  # The build lists the executable's cases once it is linked; CTest reads the
  # list and registers the suites with the settings of the last configure.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  string(CONCAT params
    "set(MRZ_TEST_NAME [==[${name}]==])\n"
    "set(MRZ_TEST_EXECUTABLE [==[$<TARGET_FILE:${name}>]==])\n"
    "set(MRZ_TEST_RUNNER [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])\n"
    "set(MRZ_TEST_WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(MRZ_TEST_PREFIX [==[${T_PREFIX}]==])\n"
    "set(MRZ_TEST_ENV [==[${T_ENV}]==])\n"
    "set(MRZ_TEST_EMULATOR_ENV [==[${MRZ_TEST_EMULATOR_ENV}]==])\n"
    "set(MRZ_TEST_CMAKE [==[${CMAKE_COMMAND}]==])\n"
    "set(MRZ_TEST_LABELS [==[${T_LABELS}]==])\n"
    "set(MRZ_TEST_ALONE [==[${T_ALONE}]==])\n"
    "set(MRZ_TEST_LISTING [==[${base}_cases.txt]==])\n")
  file(GENERATE OUTPUT ${base}_params.cmake CONTENT "${params}")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${base}_cases.txt
    COMMAND ${CMAKE_COMMAND} -D PARAMS=${base}_params.cmake -P ${MRZ_TEST_DISCOVERY_SCRIPT}
    VERBATIM)
  file(WRITE ${base}_include.cmake
    "include(\"${base}_params.cmake\")\n"
    "include(\"${MRZ_TEST_REGISTRATION_SCRIPT}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
