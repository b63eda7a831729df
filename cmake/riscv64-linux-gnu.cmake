# Cross-compiles for 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu;
# qemu-user's qemu-riscv64 runs the result:
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(vornak_triple riscv64-linux-gnu)
set(vornak_emulator qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
