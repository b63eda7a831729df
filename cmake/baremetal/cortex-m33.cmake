# Cortex-M33 (Armv8-M, secure state) without an operating system, on an MPS2 AN505: Debian's gcc-arm-none-eabi or Clang builds it,
# and qemu-system-arm runs the result on the mps2-an505 board with semihosting:
#   cmake -S . -B build-cortex-m33 -DCMAKE_TOOLCHAIN_FILE=cmake/baremetal/cortex-m33.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target cortex-m33)
set(vornak_triple arm-none-eabi)
set(vornak_cpu cortex-m33)
set(vornak_board mps2-an505)
set(vornak_emulator qemu-system-arm -M mps2-an505 -cpu cortex-m33 -semihosting-config enable=on,target=native -nographic -nic none -monitor none -serial none -kernel)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
