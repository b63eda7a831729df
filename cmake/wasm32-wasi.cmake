# WebAssembly (WASI preview 1), run under Node: Debian's Clang with wasi-libc builds it,
# and Node's WASI runs the result:
#   cmake -S . -B build-wasm32-wasi -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake
# Made by tests/targets.py from the target's row: change the row, not this.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(vornak_target wasm32-wasi)
set(vornak_triple wasm32-wasi)
set(vornak_emulator node --experimental-wasi-unstable-preview1 --no-warnings ${CMAKE_CURRENT_LIST_DIR}/../tests/vornak_suite/launchers/wasi_run.mjs)
set(vornak_compiler clang++)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
