# 32-bit SPARC Linux (v8+, register windows): Debian's g++-multilib-sparc64-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-sparc32 -DCMAKE_TOOLCHAIN_FILE=cmake/sparc-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sparc)
set(vornak_target sparc32)
set(vornak_triple sparc64-linux-gnu)
set(vornak_flags -m32)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-sparc32plus -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
