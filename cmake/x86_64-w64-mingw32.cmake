# 64-bit Windows, with Debian's MinGW-w64 (g++-mingw-w64-x86-64); Wine runs
# the result:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(vornak_triple x86_64-w64-mingw32)
set(vornak_emulator wine)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
