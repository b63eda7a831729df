# 32-bit MIPS Release 6 Linux, big-endian (compact branches): Debian's g++-mipsisa32r6-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-mipsr6 -DCMAKE_TOOLCHAIN_FILE=cmake/mipsisa32r6-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(vornak_target mipsr6)
set(vornak_triple mipsisa32r6-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-mips -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
