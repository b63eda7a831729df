# 32-bit PowerPC Linux, big-endian: Debian's g++-powerpc-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-powerpc -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(vornak_target powerpc)
set(vornak_triple powerpc-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-ppc -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
