# Cross-compiles for 64-bit IBM Z Linux (big-endian) with Debian's g++-s390x-linux-gnu;
# qemu-user's qemu-s390x runs the result:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(vornak_triple s390x-linux-gnu)
set(vornak_emulator qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
