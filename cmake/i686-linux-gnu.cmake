# Cross-compiles for 32-bit x86 Linux with Debian's g++-i686-linux-gnu;
# qemu-user's qemu-i386 runs the result:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(vornak_triple i686-linux-gnu)
set(vornak_emulator qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
