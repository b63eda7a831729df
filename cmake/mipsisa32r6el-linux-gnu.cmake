# 32-bit MIPS Release 6 Linux, little-endian (compact branches): Debian's g++-mipsisa32r6el-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-mipsr6el -DCMAKE_TOOLCHAIN_FILE=cmake/mipsisa32r6el-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(vornak_target mipsr6el)
set(vornak_triple mipsisa32r6el-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-mipsel -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
