# Shared by the cross toolchain files, which set CMAKE_SYSTEM_NAME,
# CMAKE_SYSTEM_PROCESSOR, vornak_triple (the prefix of Debian's cross
# compiler) and vornak_emulator (the program that runs what it builds) before
# they include this. The tests run the cross-built program under that
# emulator.
set(CMAKE_CXX_COMPILER ${vornak_triple}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR ${vornak_emulator})

set(CMAKE_FIND_ROOT_PATH /usr/${vornak_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
