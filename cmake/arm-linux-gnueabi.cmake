# 32-bit Arm Linux, soft float: Debian's g++-arm-linux-gnueabi or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target armel)
set(vornak_triple arm-linux-gnueabi)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-arm -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
