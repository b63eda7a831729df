# 32-bit MIPS Linux, little-endian (o32): Debian's g++-mipsel-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(vornak_target mipsel)
set(vornak_triple mipsel-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-mipsel -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
