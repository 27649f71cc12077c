# 32-bit x86 build on an x86-64 Debian host: the host compiler with -m32
# (g++-multilib) against the i386 forms of the libraries (dpkg architecture
# i386). The programs run through qemu-i386, so they are tested the same way
# whether or not the host kernel starts 32-bit programs itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# Package files of the i386 architecture only (CMake's own searches follow
# CMAKE_LIBRARY_ARCHITECTURE).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The i386 preset builds everything but runs the tests of the panel layer
# (uir, support_ui) only in the native presets: they do not depend on the
# width, and some need Qt's image-format plugins, whose Debian package exists
# for one architecture at a time.
#
# qemu-user cannot hand robust futex lists to the kernel, so a process that
# dies holding a robust mutex is never reported to the next locker: the
# i386 test preset leaves out the tests of that case, the emulated bus's own
# and the scanner's, which kill a process in the middle of its bus traffic
# (the native presets run them).
#
# qemu-i386 runs with the prefix / (-L /). With its default prefix
# (/etc/qemu-binfmt/i386) it looks every absolute path a program names up
# there first, under a lock of its own that its fork does not take: a child
# forked while another thread of the program is in such a call (an open of
# the initialisation file, say) inherits the lock held and hangs at its first
# path (qemu 7.2). With the prefix / it translates nothing and takes no lock.
find_program(MRZ_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MRZ_QEMU_I386} -L /)
