# Cortex-M7 (Armv7E-M) without an operating system, on an MPS2 AN500: Debian's gcc-arm-none-eabi or Clang builds it,
# and qemu-system-arm runs the result on the mps2-an500 board with semihosting:
#   cmake -S . -B build-cortex-m7 -DCMAKE_TOOLCHAIN_FILE=cmake/baremetal/cortex-m7.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target cortex-m7)
set(vornak_triple arm-none-eabi)
set(vornak_cpu cortex-m7)
set(vornak_board mps2-an500)
set(vornak_emulator qemu-system-arm -M mps2-an500 -cpu cortex-m7 -semihosting-config enable=on,target=native -nographic -nic none -monitor none -serial none -kernel)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
