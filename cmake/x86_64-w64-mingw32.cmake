# 64-bit Windows, run under Wine: Debian's g++-mingw-w64-x86-64 or Clang builds it,
# and Wine runs the result:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(vornak_target windows)
set(vornak_triple x86_64-w64-mingw32)
set(vornak_emulator wine)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
