# Cross build for 32-bit ARM Linux (armhf) with Debian's cross compiler and the :armhf builds of the
# libraries. Code generators (protoc, grpc_cpp_plugin, flatc) are the host's own programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch: the armhf libraries live beside the host's under /usr, so search /usr but take
# libraries and packages only from the armhf folders and programs only from the host.
set(CMAKE_FIND_ROOT_PATH /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Built programs run under user-mode emulation (ctest, try_run), with the armhf libraries of the
# host (multiarch) rather than the cross toolchain's own C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /)

# GCC notes an ABI change of GCC 7.1 for every std::map argument on ARM; it concerns code built
# with GCC 6 or older, which nothing here links. Casts to a more aligned pointer are flagged:
# ARM faults on some unaligned loads, and qemu-user does not, so the tests would not show them.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -Wcast-align=strict")
