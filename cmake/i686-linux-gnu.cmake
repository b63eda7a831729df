# 32-bit x86 Linux: Debian's g++-i686-linux-gnu or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(vornak_target i686)
set(vornak_triple i686-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-i386 -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
