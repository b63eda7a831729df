# Motorola 68000 Linux (operands on the stack): Debian's g++-m68k-linux-gnu builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-m68k -DCMAKE_TOOLCHAIN_FILE=cmake/m68k-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR m68k)
set(vornak_target m68k)
set(vornak_triple m68k-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-m68k -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
