# Cross-compiles for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu;
# qemu-user's qemu-aarch64 runs the result:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(vornak_triple aarch64-linux-gnu)
set(vornak_emulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
