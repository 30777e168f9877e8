# Cross build for 64-bit Arm Linux with Debian's cross compiler and Debian's
# arm64 library packages (multiarch), run under qemu's user-mode emulator.
#
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu qemu-user \
#       libssl-dev:arm64 libjsoncpp-dev:arm64 libgtest-dev:arm64 libcpp-httplib-dev:arm64
#   cmake -S . -B build-aarch64 \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# scripts/cross-aarch64.sh does all of it and runs the tests.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(APPCHECK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${APPCHECK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${APPCHECK_CROSS_TRIPLE}-g++)

# Debian keeps arm64 libraries beside the native ones, in
# /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu; the library
# architecture makes find_library/find_package look there and only there.
set(CMAKE_LIBRARY_ARCHITECTURE ${APPCHECK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${APPCHECK_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${APPCHECK_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs, test discovery and the end-to-end script run the arm64
# binaries through qemu. When Debian's arm64 C library is installed (the
# arm64 -dev packages pull it in) the emulated loader and libc come from
# there, consistent with the arm64 libraries; otherwise from the cross
# compiler's own copy.
find_program(APPCHECK_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static
             DOC "qemu user-mode emulator for aarch64")
if(NOT APPCHECK_QEMU_AARCH64)
  message(WARNING "qemu-aarch64 not found (apt-get install qemu-user): the tests cannot run")
else()
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(appcheck_qemu_ld_prefix /)
  else()
    set(appcheck_qemu_ld_prefix /usr/${APPCHECK_CROSS_TRIPLE})
  endif()
  set(APPCHECK_QEMU_LD_PREFIX "${appcheck_qemu_ld_prefix}" CACHE PATH
      "Root that qemu-aarch64 takes the arm64 loader and libraries from")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${APPCHECK_QEMU_AARCH64};-L;${APPCHECK_QEMU_LD_PREFIX}")
endif()
