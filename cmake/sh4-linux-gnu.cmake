# SuperH SH-4 Linux, built by Debian unstable's GCC in its root: Debian's g++-sh4-linux-gnu builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-sh4 -DCMAKE_TOOLCHAIN_FILE=cmake/sh4-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sh4)
set(vornak_target sh4)
set(vornak_triple sh4-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-sh4 -L /usr/${vornak_triple})
# Only Debian sid's compilers build it: said where they are missing.
set(vornak_release sid)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
