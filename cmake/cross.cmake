# Shared by the cross toolchain files. Each describes its target: it sets
# CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR, vornak_triple (Debian's name for
# the target, and the prefix of its cross tools), vornak_emulator (the
# program that runs what the build makes) and, where no GCC builds for the
# target, vornak_compiler (the compiler to use unless another is chosen)
# before it includes this.

# Clang reaches the target through this; GCC, a cross compiler already,
# ignores it.
set(CMAKE_CXX_COMPILER_TARGET ${vornak_triple})
# The triple's GCC, or the target's own compiler, only when nobody chose a
# compiler: one named by a preset, by -DCMAKE_CXX_COMPILER or by CXX always
# wins.
if(NOT DEFINED vornak_compiler)
  set(vornak_compiler ${vornak_triple}-g++)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${vornak_compiler})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${vornak_emulator})
# A system CMake does not know of its own has its file in Platform/ here.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})

set(CMAKE_FIND_ROOT_PATH /usr/${vornak_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
