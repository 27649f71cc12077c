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
