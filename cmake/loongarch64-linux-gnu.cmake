# 64-bit LoongArch Linux, built by Debian unstable's compilers in its root: Debian's g++-loongarch64-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-loongarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/loongarch64-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(vornak_target loongarch64)
set(vornak_triple loongarch64-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-loongarch64 -L /usr/${vornak_triple})
# Only Debian sid's compilers build it: said where they are missing.
set(vornak_release sid)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
