# Cortex-A15 (Armv7-A, Arm state) without an operating system, on qemu's virt board: Debian's gcc-arm-none-eabi or Clang builds it,
# and qemu-system-arm runs the result on the virt board with semihosting:
#   cmake -S . -B build-cortex-a15 -DCMAKE_TOOLCHAIN_FILE=cmake/baremetal/cortex-a15.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(vornak_target cortex-a15)
set(vornak_triple arm-none-eabi)
set(vornak_cpu cortex-a15)
set(vornak_board virt)
set(vornak_emulator qemu-system-arm -M virt -cpu cortex-a15 -semihosting-config enable=on,target=native -nographic -nic none -monitor none -serial none -kernel)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
