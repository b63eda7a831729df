# Cortex-M55 (Armv8.1-M, secure state) without an operating system, on an MPS3 AN547: Debian's gcc-arm-none-eabi or Clang builds it,
# and qemu-system-arm runs the result on the mps3-an547 board with semihosting:
#   cmake -S . -B build-cortex-m55 -DCMAKE_TOOLCHAIN_FILE=cmake/baremetal/cortex-m55.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target cortex-m55)
set(vornak_triple arm-none-eabi)
set(vornak_cpu cortex-m55)
set(vornak_board mps3-an547)
set(vornak_emulator qemu-system-arm -M mps3-an547 -cpu cortex-m55 -semihosting-config enable=on,target=native -nographic -nic none -monitor none -serial none -kernel)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
