# Shared by the bare-metal toolchain files. Each describes its target: it sets
# CMAKE_SYSTEM_NAME (Generic: no operating system), CMAKE_SYSTEM_PROCESSOR,
# vornak_target (its row in tests/targets.py), vornak_triple (arm-none-eabi,
# the prefix of the GCC that builds it and whose C library it links),
# vornak_cpu (the core, as -mcpu and qemu's -cpu name it), vornak_board (the
# board: qemu's machine, and the linker script here that holds its memory
# map) and vornak_emulator (qemu-system-arm on that board, with semihosting,
# ready for the program after -kernel) before it includes this.

# An M-profile core runs Thumb code alone; the libraries are built soft float.
set(vornak_cpu_flags -mcpu=${vornak_cpu} -mfloat-abi=soft)
if(vornak_cpu MATCHES "^cortex-m")
  list(APPEND vornak_cpu_flags -mthumb)
endif()
list(JOIN vornak_cpu_flags " " cpu_flags)

# Clang reaches the target through this; GCC, a cross compiler already,
# ignores it.
set(CMAKE_CXX_COMPILER_TARGET ${vornak_triple})
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${vornak_triple}-g++)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${vornak_emulator})

# newlib's semihosting start-up and system calls (rdimon): the program's
# standard streams, exit status and command line go through the debugger,
# here qemu, to the host. The board's script places the program and its
# vector table.
# The folder quoted for the shell that runs the link, whatever its name holds.
# The board's script is looked for first beside the toolchain file that
# includes this one, where a porter's own board keeps it, then here, with
# the scripts every board's INCLUDEs.
get_filename_component(vornak_board_folder "${CMAKE_PARENT_LIST_FILE}" DIRECTORY)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "--specs=rdimon.specs -L\"${vornak_board_folder}\" -L\"${CMAKE_CURRENT_LIST_DIR}\" -T${vornak_board}.ld")
# GCC's driver links whichever compiler compiled: only it knows the
# multilib's libraries and start-up files for the core.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${vornak_triple}-g++ ${cpu_flags} <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

if(CMAKE_CXX_COMPILER MATCHES "clang" OR "$ENV{CXX}" MATCHES "clang")
  # Clang compiles for the core against the GCC toolchain's C++ and newlib
  # headers, for the same multilib as GCC would pick, with the short enums
  # of its objects.
  execute_process(
    COMMAND ${vornak_triple}-g++ ${vornak_cpu_flags} -x c++ -E -v /dev/null
    OUTPUT_QUIET ERROR_VARIABLE searched RESULT_VARIABLE asked)
  if(NOT asked EQUAL 0)
    message(FATAL_ERROR "${vornak_triple}-g++ gave no header search path: ${searched}")
  endif()
  string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)\nEnd of search list.*"
                       "\\1" searched "${searched}")
  string(REPLACE "\n" ";" searched "${searched}")
  set(headers "")
  foreach(directory IN LISTS searched)
    string(STRIP "${directory}" directory)
    file(REAL_PATH "${directory}" directory)
    # GCC's own headers (its intrinsics, its fixed headers) are Clang's to give.
    if(NOT directory MATCHES "/lib/gcc/")
      string(APPEND headers " -isystem ${directory}")
    endif()
  endforeach()
  set(CMAKE_CXX_FLAGS_INIT "${cpu_flags} -fshort-enums -nostdlibinc${headers}")
else()
  set(CMAKE_CXX_FLAGS_INIT "${cpu_flags}")
endif()
