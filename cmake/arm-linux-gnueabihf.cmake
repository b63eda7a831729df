# 32-bit Arm Linux, hard float (Thumb-2): Debian's g++-arm-linux-gnueabihf or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target armhf)
set(vornak_triple arm-linux-gnueabihf)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-arm -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
