# 64-bit MIPS Linux, little-endian (n64): Debian's g++-mips64el-linux-gnuabi64 or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-mips64el -DCMAKE_TOOLCHAIN_FILE=cmake/mips64el-linux-gnuabi64.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(vornak_target mips64el)
set(vornak_triple mips64el-linux-gnuabi64)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-mips64el -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
