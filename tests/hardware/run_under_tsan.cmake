# Builds the hardware tests with ThreadSanitizer in a build tree of their own
# and runs the interrupt and event suite there a few times.
# -DSOURCE=<source tree> -DBINARY=<build tree> -DFILTER=<gtest filter>
foreach(step configure build)
  if(step STREQUAL "configure")
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Debug
      -DMRZ_BUILD_BENCHMARKS=OFF -DMRZ_SANITIZE=OFF
      "-DCMAKE_C_FLAGS=-fsanitize=thread" "-DCMAKE_CXX_FLAGS=-fsanitize=thread"
      "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread")
  else()
    set(command ${CMAKE_COMMAND} --build ${BINARY} -j 4 --target hardware64_tests)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ThreadSanitizer build (${step}) failed:\n${output}")
  endif()
endforeach()
set(ENV{TSAN_OPTIONS} "halt_on_error=1 second_deadlock_stack=1")
execute_process(COMMAND ${BINARY}/tests/hardware/hardware64_tests --gtest_filter=${FILTER} --gtest_repeat=3
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR output MATCHES "ThreadSanitizer")
  message(FATAL_ERROR "Interrupt suite under ThreadSanitizer:\n${output}")
endif()
message(STATUS "Interrupt suite clean under ThreadSanitizer")
