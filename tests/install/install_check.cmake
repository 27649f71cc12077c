# Installs the build into a fresh prefix, then builds and runs install_check.c
# against each installed library as a user would: compiler flags and
# libraries from `pkg-config --cflags --libs <library>`, the library found
# through LD_LIBRARY_PATH. Variables: BUILD_DIR, PREFIX, WORK_DIR, SOURCE,
# LIBRARIES, EXPORTS_LIST, C_COMPILER, C_FLAGS, EMULATOR.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

if(NOT EXISTS ${PREFIX}/include/mrz400.h)
  message(FATAL_ERROR "the public header is not installed")
endif()
# The udev rule that opens the cards' files to the group mrz (its command
# takes the group as its last argument).
file(STRINGS ${PREFIX}/lib/udev/rules.d/70-mrz400.rules rule REGEX "ATTR\\{vendor\\}==\"0x11e3\".*chgrp .* mrz\"$")
if(NOT rule)
  message(FATAL_ERROR "the udev rule is not installed in lib/udev/rules.d")
endif()
foreach(program IN LISTS PROGRAMS)
  if(NOT EXISTS ${PREFIX}/bin/${program})
    message(FATAL_ERROR "${program} is not installed")
  endif()
endforeach()

# Once the library exports MRZ_init, the program also starts it in
# simulation mode from a configuration file.
file(STRINGS ${EXPORTS_LIST} exports REGEX "^MRZ_init$")
set(defines "")
set(program_args "")
if(exports)
  set(defines -DMRZ_CHECK_INIT)
  set(ini ${WORK_DIR}/mrz400.ini)
  file(WRITE ${ini} "MRZ400\n[MRZ_BASE]\nSIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n")
  set(program_args ${ini})
endif()

separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
foreach(lib IN LISTS LIBRARIES)
  file(GLOB_RECURSE pc_files ${PREFIX}/*/${lib}.pc)
  list(LENGTH pc_files n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one ${lib}.pc under ${PREFIX}, found: ${pc_files}")
  endif()
  get_filename_component(pc_dir ${pc_files} DIRECTORY)
  # Only the installed package files: nothing of the system may stand in.
  set(pkg_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} PKG_CONFIG_PATH=)
  run(${pkg_env} pkg-config --cflags --libs ${lib})
  separate_arguments(pkg_flags UNIX_COMMAND "${run_output}")
  run(${pkg_env} pkg-config --variable=libdir ${lib})
  string(STRIP "${run_output}" libdir)

  set(program ${WORK_DIR}/check_${lib})
  run(${C_COMPILER} ${c_flags} ${defines} ${SOURCE} ${pkg_flags} -o ${program})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${EMULATOR} ${program} ${program_args})
  if(exports)
    message(STATUS "${lib}: installed, built with pkg-config, MRZ_init in simulation")
  else()
    message(STATUS "${lib}: installed, built with pkg-config, called")
  endif()
endforeach()
