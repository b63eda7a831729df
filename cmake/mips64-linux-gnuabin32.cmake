# MIPS Linux, 64-bit registers and 32-bit pointers (n32), big-endian: Debian's g++-multilib-mips64-linux-gnuabi64 or Clang builds it,
# and qemu-user runs the result:
#   cmake -S . -B build-mipsn32 -DCMAKE_TOOLCHAIN_FILE=cmake/mips64-linux-gnuabin32.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(vornak_target mipsn32)
set(vornak_triple mips64-linux-gnuabi64)
set(vornak_flags -mabi=n32)
# The cross C library is qemu's prefix, for a program linked dynamically.
set(vornak_emulator qemu-mipsn32 -L /usr/${vornak_triple})
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
