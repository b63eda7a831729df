# Alpha Linux (linked dynamically): Debian's g++-alpha-linux-gnu builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-alpha -DCMAKE_TOOLCHAIN_FILE=cmake/alpha-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR alpha)
set(vornak_target alpha)
set(vornak_triple alpha-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-alpha -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
