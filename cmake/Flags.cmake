# Compiler flags shared by every target of the project.
add_compile_options(
  -Wall -Wextra
  # Floating point is evaluated as written: a contracted multiply-add changes
  # the truncated quotients of the scan-curve computation.
  -ffp-contract=off -fno-fast-math
)
# Warnings stop the build where we choose it (MRZ_WERROR: the presets and CI);
# a build of one's own, with another compiler's warnings, goes through.
if(MRZ_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # Same floating-point results as the 64-bit builds (no x87 excess precision).
  add_compile_options(-msse2 -mfpmath=sse)
  # File positions and sizes of 64 bits everywhere (off_t, lseek, stat), as
  # in the 64-bit builds: data files grow past 4 GiB.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

if(MRZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds the GoogleTest executable NAME from the listed sources, linked with the
# listed libraries, and registers its cases with CTest (their names prefixed
# with PREFIX when one executable is built several times). Cases that run
# long carry the label `long`; the i386 preset, which runs under qemu, leaves
# them out.
function(mrz_add_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    # The test discovery passes its properties through several list
    # expansions that split an ENVIRONMENT list at every ';', so the entries
    # travel as arguments of "cmake -E env", which runs both the discovery and
    # each test (through the build's own emulator, qemu in the i386 build).
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env ${T_ENV} ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}" PROPERTIES ${props})
endfunction()
