# Shared by the cross toolchain files. Each describes its target: it sets
# CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR, vornak_target (the target's name
# in the suite's table), vornak_triple (Debian's name for the target, and the
# prefix of its cross tools), vornak_emulator (the program that runs what the
# build makes), for an ABI that shares its triple with another, vornak_flags,
# and, where no GCC builds for the target, vornak_compiler (the compiler to
# use unless another is chosen) before it includes this.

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
# A target that only a newer Debian release's compilers build, asked of a
# host without them, is refused in one line that says where it is built.
if(DEFINED vornak_release)
  set(vornak_unbuilt "")
  if(DEFINED CMAKE_CXX_COMPILER)
    set(vornak_checked ${CMAKE_CXX_COMPILER})
  elseif(DEFINED ENV{CXX})
    set(vornak_checked $ENV{CXX})
  else()
    set(vornak_checked ${vornak_compiler})
  endif()
  find_program(vornak_found_compiler ${vornak_checked} NO_CACHE)
  if(NOT vornak_found_compiler)
    set(vornak_unbuilt "${vornak_checked} is not installed here")
  elseif(vornak_checked MATCHES "clang")
    string(REGEX REPLACE "-.*" "" vornak_arch "${vornak_triple}")
    execute_process(COMMAND ${vornak_found_compiler} -print-targets
                    OUTPUT_VARIABLE vornak_targets ERROR_QUIET)
    if(NOT vornak_targets MATCHES "\n *${vornak_arch} ")
      set(vornak_unbuilt "${vornak_checked} has no ${vornak_arch} target")
    endif()
  endif()
  if(vornak_unbuilt)
    message(FATAL_ERROR "${vornak_target}: ${vornak_unbuilt}; Debian ${vornak_release}'s "
                        "compilers build it: run its preset in a root of that release, as CI "
                        "does (python3 tests/root.py ${vornak_release} --compilers)")
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${vornak_emulator})
if(DEFINED vornak_flags)
  string(APPEND CMAKE_CXX_FLAGS_INIT " ${vornak_flags}")
endif()

# Clang uses the triple's GCC for its C++ library, start files and runtime.
if(DEFINED CMAKE_CXX_COMPILER AND CMAKE_CXX_COMPILER MATCHES "clang")
  set(vornak_gcc /usr/lib/gcc-cross/${vornak_triple})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND IS_DIRECTORY ${vornak_gcc})
    # Clang picks a GCC installation by scanning the candidate triples of
    # every GCC on the machine and takes the newest, so a bare-metal GCC for
    # the same processor (riscv64-unknown-elf's 12.2.0 beats the cross GCC's
    # 12) changes what it builds with. A folder that holds this triple's
    # cross GCC alone pins it.
    set(vornak_gcc_view ${CMAKE_BINARY_DIR}/gcc-${vornak_triple})
    file(MAKE_DIRECTORY ${vornak_gcc_view}/lib/gcc-cross)
    if(NOT EXISTS ${vornak_gcc_view}/lib/gcc-cross/${vornak_triple})
      file(CREATE_LINK ${vornak_gcc} ${vornak_gcc_view}/lib/gcc-cross/${vornak_triple} SYMBOLIC)
    endif()
    string(APPEND CMAKE_CXX_FLAGS_INIT " --gcc-toolchain=${vornak_gcc_view}")
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    # Debian names its MinGW GCC's folder after the thread model (12-win32),
    # which Clang does not take for a version and so never finds: it is
    # handed the C++ headers and libraries of the GCC that the triple's g++
    # names.
    execute_process(COMMAND ${vornak_triple}-g++ -print-libgcc-file-name
                    OUTPUT_VARIABLE vornak_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE vornak_no_gcc)
    if(vornak_no_gcc EQUAL 0)
      get_filename_component(vornak_gcc ${vornak_libgcc} DIRECTORY)
      string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${vornak_gcc}/include/c++"
             " -isystem ${vornak_gcc}/include/c++/${vornak_triple}")
      string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${vornak_gcc}")
    endif()
  endif()
endif()

# A system CMake does not know of its own has its file in Platform/ here.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})

set(CMAKE_FIND_ROOT_PATH /usr/${vornak_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
