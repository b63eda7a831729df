# PA-RISC Linux (stack grows upward): Debian's g++-hppa-linux-gnu builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-hppa -DCMAKE_TOOLCHAIN_FILE=cmake/hppa-linux-gnu.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR hppa)
set(vornak_target hppa)
set(vornak_triple hppa-linux-gnu)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-hppa -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
