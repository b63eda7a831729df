# Cortex-M4 (Armv7E-M) without an operating system, on an MPS2 AN386: Debian's gcc-arm-none-eabi or Clang builds it,
# and qemu-system-arm runs the result on the mps2-an386 board with semihosting:
#   cmake -S . -B build-cortex-m4 -DCMAKE_TOOLCHAIN_FILE=cmake/baremetal/cortex-m4.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target cortex-m4)
set(vornak_triple arm-none-eabi)
set(vornak_cpu cortex-m4)
set(vornak_board mps2-an386)
set(vornak_emulator qemu-system-arm -M mps2-an386 -cpu cortex-m4 -semihosting-config enable=on,target=native -nographic -nic none -monitor none -serial none -kernel)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
