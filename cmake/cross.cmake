# Shared by the cross toolchain files. Each describes its target: it sets
# CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR, vornak_triple (Debian's name for
# the target, and the prefix of its cross tools) and vornak_emulator (the
# program that runs what the build makes) before it includes this.

# Clang reaches the target through this; GCC, a cross compiler already,
# ignores it.
set(CMAKE_CXX_COMPILER_TARGET ${vornak_triple})
# The triple's GCC only when nobody chose a compiler: one named by a preset,
# by -DCMAKE_CXX_COMPILER or by CXX always wins.
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${vornak_triple}-g++)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${vornak_emulator})

set(CMAKE_FIND_ROOT_PATH /usr/${vornak_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
