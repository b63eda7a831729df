# 64-bit Arm Linux: Debian's g++-aarch64-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vornak_target aarch64)
set(vornak_triple aarch64-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-aarch64 -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
