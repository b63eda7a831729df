# 64-bit POWER Linux, big-endian, with function descriptors: Debian's g++-powerpc64-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-ppc64 -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(vornak_target ppc64)
set(vornak_triple powerpc64-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-ppc64 -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
