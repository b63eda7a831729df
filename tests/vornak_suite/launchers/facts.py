"""What is true of each way of running, as data: the Debian packages it
needs here, the package of each tool it runs, the lines a toolchain file
needs for it, the words the docs and CI's page use for it, and the wait
CTest gives a group whose programs run that way. The files made from the
target table, the package lookups and configure read a row's way here,
without loading the code that runs its programs (the launcher modules,
which the registry names by the same `reached`)."""

from types import MappingProxyType
from typing import Mapping, NamedTuple

from vornak_suite.core import waits
from vornak_suite.core.waits import Wait

# The gdbserver that runs under Wine, from Debian's gdb-mingw-w64-target.
WINDOWS_GDBSERVER = "/usr/share/win64/gdbserver.exe"
# Node and the flags the suite's WASI runner and probe need of it.
NODE = ("node", "--experimental-wasi-unstable-preview1", "--no-warnings")


class Way(NamedTuple):
    """A way of running. `proves`, `runs_them` and each line of `emulator`
    are formats over the row."""

    # The Debian packages this way of running needs here, beyond the row's.
    packages: tuple = ()
    # The Debian package of each tool it runs, by its name or a shell pattern.
    tool_packages: Mapping[str, str] = MappingProxyType({})
    # How the README says what the suite proves of a row this way.
    proves: str = "the whole suite"
    # What a toolchain file's comment says runs its programs.
    runs_them: str = ""
    # Where CI's report shows the presets of the rows run this way.
    runs_where: str = "native hosts"
    # What a cross target's toolchain file says of its emulator, and the
    # file of cmake/ it ends by including.
    emulator: tuple = ("set(vornak_emulator {emulator})",)
    includes: str = "cross.cmake"
    # The wait CTest gives a group whose programs run this way.
    group_wait: Wait = waits.GROUP
    # Whether its runs make namespaces (a network of their own), which a
    # CI engine's container must allow.
    namespaced: bool = False

    def toolchain_lines(self, row):
        """What a cross target's toolchain file says after its triple."""
        lines = [f"set(vornak_flags {' '.join(row.flags)})"] if row.flags else []
        lines += [line.format(**row.words()) for line in self.emulator]
        if "gcc" not in row.compilers:
            lines.append(f"set(vornak_compiler {row.compilers[0]}++)")
        if row.root:
            lines.append(
                f"# Only Debian {row.root}'s compilers build it: said where they are missing."
            )
            lines.append(f"set(vornak_release {row.root})")
        return lines + ["include(${CMAKE_CURRENT_LIST_DIR}/%s)" % self.includes]


# Each way, by the row's `reached`.
WAYS = {
    "native": Way(
        tool_packages={
            "gdb": "gdb",
            "strace": "strace",
            "readelf": "binutils",
            "groff": "groff-base",
            "cmake": "cmake",
            "localedef": "libc-bin",
        },
    ),
    "qemu-user": Way(
        packages=("qemu-user", "gdb-multiarch"),
        tool_packages={"qemu-*": "qemu-user", "gdb-multiarch": "gdb-multiarch"},
        proves="the whole suite, under qemu-user with gdb-multiarch",
        runs_them="qemu-user runs the result",
        runs_where="qemu-user",
        emulator=(
            "# The cross C library is qemu's prefix, for a program linked dynamically.",
            "set(vornak_emulator {emulator} -L /usr/${{vornak_triple}})",
        ),
    ),
    "wine": Way(
        # bubblewrap and socat keep gdbserver's port in a network of its own.
        packages=(
            "wine",
            "gdb-mingw-w64",
            "gdb-mingw-w64-target",
            "bubblewrap",
            "socat",
            "util-linux",
        ),
        tool_packages={
            "wine": "wine",
            "bwrap": "bubblewrap",
            "socat": "socat",
            "nsenter": "util-linux",
            "x86_64-w64-mingw32-gdb": "gdb-mingw-w64",
            WINDOWS_GDBSERVER: "gdb-mingw-w64-target",
        },
        proves=(
            "under Wine: the exact bytes and the failures of its own group, the machine "
            "code, and every entry and return through gdbserver"
        ),
        runs_them="Wine runs the result",
        runs_where="Windows",
        namespaced=True,
    ),
    "node": Way(
        packages=("wabt", "nodejs"),
        tool_packages={"node": "nodejs", "wasm-objdump": "wabt"},
        proves=(
            "under Node's WASI: the whole suite, the machine code read by wasm-objdump, every "
            "entry and return through Node's inspector"
        ),
        runs_them="Node's WASI runs the result",
        runs_where="WebAssembly",
        # The suite's WASI runner, from the toolchain file's folder.
        emulator=(
            f"set(vornak_emulator {{emulator}} {' '.join(NODE[1:])} "
            "${{CMAKE_CURRENT_LIST_DIR}}/../tests/vornak_suite/launchers/wasi_run.mjs)",
        ),
    ),
    "semihosting": Way(
        packages=("qemu-system-arm", "gdb-multiarch"),
        tool_packages={"qemu-system-*": "qemu-system-arm", "gdb-multiarch": "gdb-multiarch"},
        proves=(
            "every group that applies, under qemu-system-arm on its {board} board with "
            "semihosting, and gdb-multiarch through qemu's gdb stub"
        ),
        runs_them="qemu-system-arm runs the result on the {board} board with semihosting",
        runs_where="bare metal",
        emulator=(
            "set(vornak_cpu {cpu})",
            "set(vornak_board {board})",
            "set(vornak_emulator {emulator})",
        ),
        includes="common.cmake",
    ),
    "board": Way(
        tool_packages={"ssh": "openssh-client"},
        runs_where="boards",
        # A slow emulated board takes its time over ssh.
        group_wait=waits.GROUP_ON_A_BOARD,
        namespaced=True,
    ),
}
