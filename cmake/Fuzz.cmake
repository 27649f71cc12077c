# Fuzzing build: every library is compiled with libFuzzer's coverage hooks and
# with AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets link
# libFuzzer's driver (mrz_add_fuzzer in fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MRZ_FUZZ needs clang (configure with the 'fuzz' preset)")
endif()
if(MRZ_SANITIZE)
  message(FATAL_ERROR "MRZ_FUZZ brings its own sanitizers; leave MRZ_SANITIZE off")
endif()
add_compile_options(
  -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
# The kit layer keeps C++ helpers in an anonymous namespace inside its
# extern "C" block; clang, unlike gcc, warns about their C++ return types.
add_compile_options(-Wno-return-type-c-linkage)
