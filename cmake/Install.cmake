# Installation (`cmake --install`): the shared libraries of this build, the
# public header, the emulator tool, the test programs (with MRZ_BUILD_UI),
# a pkg-config file per library, in the GNU directories under the prefix, and
# the udev rule for the cards' files in <prefix>/lib/udev/rules.d (where udev
# reads it when the prefix is /usr; README.md says what to do otherwise).
foreach(lib IN LISTS MRZ_SHARED_LIBRARIES)
  install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The package file finds the prefix from where it lies, so a tree
  # installed with --prefix elsewhere (or moved) still resolves.
  file(RELATIVE_PATH MRZ_PC_PREFIX_FROM_PCDIR
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" MRZ_PC_PREFIX_FROM_PCDIR "${MRZ_PC_PREFIX_FROM_PCDIR}")
  set(MRZ_PC_LIBRARY ${lib})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/mrz.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/scanner/include/mrz400.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS mrzemu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(MRZ_BUILD_UI)
  install(TARGETS mrz_test32x64 mrz_test32 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/platform/kit/70-mrz400.rules DESTINATION lib/udev/rules.d)
