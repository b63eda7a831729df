# Cortex-M0 (Armv6-M) without an operating system, on a micro:bit: Debian's gcc-arm-none-eabi or Clang builds it,
# and qemu-system-arm runs the result on the microbit board with semihosting:
#   cmake -S . -B build-cortex-m0 -DCMAKE_TOOLCHAIN_FILE=cmake/baremetal/cortex-m0.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target cortex-m0)
set(vornak_triple arm-none-eabi)
set(vornak_cpu cortex-m0)
set(vornak_board microbit)
set(vornak_emulator qemu-system-arm -M microbit -cpu cortex-m0 -semihosting-config enable=on,target=native -nographic -nic none -monitor none -serial none -kernel)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
