"""The one list of targets vornak is built and proven on: the rows alone,
each a Row (row.py, which says what each column means), named as its
presets are. targets.py makes from them the presets, the toolchain files
(cmake/TRIPLE.cmake, or the file a row names) and the tables of docs/;
configurations.py holds the native configurations beside them."""

import errno
import re

from .row import Abi, Row


# The compilers a row may name; each has its hidden piece, compiler-NAME, in
# cmake/preset-pieces.json.
COMPILERS = ("gcc", "clang")

# What a row without an operating system says besides.
BARE_METAL_COLUMNS = ("cpu", "board", "write_failure")

# The routine's operands are the caller's out registers until it saves a
# window, and its caller's return address is the call's own.
SPARC = Abi(
    why="gdb's `finish` from the routine's first instruction, before it saves a register "
    'window, says ""finish" not meaningful in the outermost frame"',
    args=("$o0", "$o1"),
    return_address="$o7 + 8",
    result="$o0",
    multiplies=r"\t(mulx|[su]mul\w*|mulscc|sllx?)\s",
    adds=r"\tadd\w*\s",
)
NOT_LINKED = "Clang's m68k back end fails to link (relocation truncated to fit: R_68K_GOT16)"
NO_BACK_END = "Debian's Clang has no back end for it"


def linux(triple, what, processor=None, emulator=None, **rest):
    """The row of a Linux target that Debian cross-builds with `triple` and
    qemu-user runs: its processor is the triple's first word and its
    emulator qemu's for that processor, unless the row says otherwise."""
    processor = processor or triple.split("-")[0]
    made = {
        "system": "Linux",
        "processor": processor,
        "triple": triple,
        "emulator": emulator or f"qemu-{processor}",
        "reached": "qemu-user",
        "what": what,
        "packages": (f"g++-{triple}",),
        "compilers": ("gcc", "clang"),
    }
    return Row(**{**made, **rest})


# Without an operating system: GCC for the Arm cores with newlib, whose
# semihosting hands the program's streams, exit status and command line to
# the debugger, here qemu-system, which runs the program on a board. qemu
# gets no network device; the gdb stub it opens for the probe listens on
# the loopback address.
SEMIHOSTED = (
    "-semihosting-config enable=on,target=native -nographic -nic none -monitor none -serial none"
)
# The boards with a network card warn that it has no peer, -nic none or not.
NO_PEER = ("qemu-system-arm: warning: nic lan9118.0 has no peer",)
WITHOUT_AN_OPERATING_SYSTEM = {
    "signal dispositions": "a program without an operating system receives no signal",
    "environment": "a program without an operating system has no environment; "
    "semihosting hands it none",
    "locale": "newlib reads no locale files, and semihosting hands the program no "
    "environment to name one",
    "injected": "strace counts the writes it fails per thread, and qemu's main thread "
    "makes writes of its own, to its event notifiers and of its warnings, that it would "
    "fail in their turn",
}


def bare_metal(cpu, board, what, **rest):
    """The row of a core on a board, without an operating system: one
    triple builds for every core, so each has a toolchain file of its own."""
    made = {
        "system": "Generic",
        "processor": "arm",
        "triple": "arm-none-eabi",
        "toolchain": f"baremetal/{cpu}",
        "emulator": f"qemu-system-arm -M {board} -cpu {cpu} {SEMIHOSTED} -kernel",
        "reached": "semihosting",
        "what": what,
        "packages": (
            "gcc-arm-none-eabi",
            "libnewlib-arm-none-eabi",
            "libstdc++-arm-none-eabi-newlib",
        ),
        "compilers": ("gcc", "clang"),
        "cpu": cpu,
        "board": board,
        # qemu's semihosting sets no error number for a failed write.
        "write_failure": "short write",
        "not_applicable": WITHOUT_AN_OPERATING_SYSTEM,
    }
    return Row(**{**made, **rest})


TARGETS = {
    "x86_64": Row(
        system="Linux",
        processor="x86_64",
        hosts=("x86_64", "amd64"),
        triple=None,
        emulator=None,
        reached="native",
        what="64-bit x86 Linux, the native build",
        packages=(),
        compilers=("gcc", "clang"),
        abi=Abi(
            why="the sanitizers' build, by Clang with AddressSanitizer, describes n at no "
            "instruction of the routine; a porter's build of this host without a row (the "
            "hosts group) shows the way without the facts here",
            args=("$rdi", "$rsi"),
            return_address="*(unsigned long long *)$rsp",
            result="$eax",
            multiplies=r"\t(i?mul|sal|shl)\w*\s|\tlea\w*\s.*,[248]\)",
            adds=r"\t(add|lea)\w*\s",
        ),
    ),
    "aarch64": linux(
        "aarch64-linux-gnu",
        "64-bit Arm Linux",
        hosts=("aarch64", "arm64"),
    ),
    "armhf": linux(
        "arm-linux-gnueabihf",
        "32-bit Arm Linux, hard float (Thumb-2)",
        hosts=("armv6l", "armv7l", "armv8l", "arm"),
    ),
    "armel": linux(
        "arm-linux-gnueabi",
        "32-bit Arm Linux, soft float",
        hosts=("armv4tl", "armv5tel", "armv5tejl"),
    ),
    "i686": linux(
        "i686-linux-gnu",
        "32-bit x86 Linux",
        emulator="qemu-i386",
        hosts=("i386", "i486", "i586", "i686"),
    ),
    "riscv64": linux(
        "riscv64-linux-gnu",
        "64-bit RISC-V Linux",
        hosts=("riscv64",),
    ),
    "s390x": linux(
        "s390x-linux-gnu",
        "64-bit IBM Z Linux (big-endian)",
        hosts=("s390x",),
    ),
    "ppc64le": linux(
        "powerpc64le-linux-gnu",
        "64-bit POWER Linux, little-endian",
        processor="ppc64le",
        hosts=("ppc64le",),
    ),
    "ppc64": linux(
        "powerpc64-linux-gnu",
        "64-bit POWER Linux, big-endian, with function descriptors",
        processor="ppc64",
        hosts=("ppc64",),
    ),
    "powerpc": linux(
        "powerpc-linux-gnu",
        "32-bit PowerPC Linux, big-endian",
        emulator="qemu-ppc",
        hosts=("ppc", "powerpc"),
    ),
    "mips": linux("mips-linux-gnu", "32-bit MIPS Linux, big-endian (o32)", hosts=("mips",)),
    "mipsel": linux(
        "mipsel-linux-gnu", "32-bit MIPS Linux, little-endian (o32)", hosts=("mipsel",)
    ),
    "mips64el": linux(
        "mips64el-linux-gnuabi64",
        "64-bit MIPS Linux, little-endian (n64)",
        hosts=("mips64el",),
    ),
    "mips64": linux(
        "mips64-linux-gnuabi64", "64-bit MIPS Linux, big-endian (n64)", hosts=("mips64",)
    ),
    "mipsn32": linux(
        "mips64-linux-gnuabi64",
        "MIPS Linux, 64-bit registers and 32-bit pointers (n32), big-endian",
        emulator="qemu-mipsn32",
        toolchain="mips64-linux-gnuabin32",
        flags=("-mabi=n32",),
        packages=("g++-multilib-mips64-linux-gnuabi64",),
    ),
    "mipsn32el": linux(
        "mips64el-linux-gnuabi64",
        "MIPS Linux, 64-bit registers and 32-bit pointers (n32), little-endian",
        emulator="qemu-mipsn32el",
        toolchain="mips64el-linux-gnuabin32",
        flags=("-mabi=n32",),
        packages=("g++-multilib-mips64el-linux-gnuabi64",),
    ),
    "mipsr6": linux(
        "mipsisa32r6-linux-gnu",
        "32-bit MIPS Release 6 Linux, big-endian (compact branches)",
        processor="mips",
        stub_steps=True,
    ),
    "mipsr6el": linux(
        "mipsisa32r6el-linux-gnu",
        "32-bit MIPS Release 6 Linux, little-endian (compact branches)",
        processor="mipsel",
        stub_steps=True,
    ),
    "mips64r6": linux(
        "mipsisa64r6-linux-gnuabi64",
        "64-bit MIPS Release 6 Linux, big-endian (n64, compact branches)",
        processor="mips64",
        stub_steps=True,
    ),
    "mips64r6el": linux(
        "mipsisa64r6el-linux-gnuabi64",
        "64-bit MIPS Release 6 Linux, little-endian (n64, compact branches)",
        processor="mips64el",
        stub_steps=True,
    ),
    "m68k": linux(
        "m68k-linux-gnu",
        "Motorola 68000 Linux (operands on the stack)",
        hosts=("m68k",),
        compilers=("gcc",),
        not_built={"clang": NOT_LINKED},
    ),
    "sparc64": linux(
        "sparc64-linux-gnu", "64-bit SPARC Linux (register windows)", hosts=("sparc64",), abi=SPARC
    ),
    "sparc32": linux(
        "sparc64-linux-gnu",
        "32-bit SPARC Linux (v8+, register windows)",
        processor="sparc",
        emulator="qemu-sparc32plus",
        toolchain="sparc-linux-gnu",
        flags=("-m32",),
        packages=("g++-multilib-sparc64-linux-gnu",),
        abi=SPARC,
    ),
    "hppa": linux(
        "hppa-linux-gnu",
        "PA-RISC Linux (stack grows upward)",
        hosts=("parisc", "parisc64", "hppa"),
        compilers=("gcc",),
        not_built={"clang": NO_BACK_END},
    ),
    "alpha": linux(
        "alpha-linux-gnu",
        "Alpha Linux (linked dynamically)",
        hosts=("alpha",),
        compilers=("gcc",),
        not_built={"clang": NO_BACK_END},
    ),
    "loongarch64": linux(
        "loongarch64-linux-gnu",
        "64-bit LoongArch Linux, built by Debian unstable's compilers in its root",
        hosts=("loongarch64",),
        root="sid",
    ),
    "sh4": linux(
        "sh4-linux-gnu",
        "SuperH SH-4 Linux, built by Debian unstable's GCC in its root",
        hosts=("sh4", "sh4a"),
        compilers=("gcc",),
        not_built={"clang": NO_BACK_END},
        root="sid",
    ),
    "windows": Row(
        system="Windows",
        processor="x86_64",
        triple="x86_64-w64-mingw32",
        emulator="wine",
        reached="wine",
        what="64-bit Windows, run under Wine",
        packages=("g++-mingw-w64-x86-64",),
        compilers=("gcc", "clang"),
    ),
    "wasm32-wasi": Row(
        system="WASI",
        processor="wasm32",
        triple="wasm32-wasi",
        emulator="node",
        reached="node",
        what="WebAssembly (WASI preview 1), run under Node",
        # Clang 14's: the WebAssembly C++ libraries of other Clangs conflict
        # with these and with each other, and another Clang does not find
        # these headers, so Debian's default Clang alone builds it.
        packages=(
            "wasi-libc",
            "libc++-14-dev-wasm32",
            "libc++abi-14-dev-wasm32",
            "libclang-rt-14-dev-wasm32",
            # wasm-ld, which Clang links with.
            "lld",
        ),
        compilers=("clang",),
        not_built={"gcc": "GCC has no WebAssembly back end"},
        not_applicable={
            "standard output: closed": "Node opens /dev/null on any of descriptors 0 to 2 "
            "that is closed before the program starts, so the program never meets one",
            "linkage": "a WebAssembly module has no ELF headers and no loader to need",
            "locale": "wasi-libc reads no locale files: under any name it writes numbers as "
            "the C locale does",
            "debug information": "the WebAssembly probe reads none: a function's parameters "
            "are its first locals, by WebAssembly's own rules",
        },
        # wasi-libc's words are musl's.
        strerror={"EIO": "I/O error"},
    ),
    "cortex-m0": bare_metal(
        "cortex-m0", "microbit", "Cortex-M0 (Armv6-M) without an operating system, on a micro:bit"
    ),
    "cortex-m3": bare_metal(
        "cortex-m3",
        "mps2-an385",
        "Cortex-M3 (Armv7-M) without an operating system, on an MPS2 AN385",
        emulator_says=NO_PEER,
    ),
    "cortex-m4": bare_metal(
        "cortex-m4",
        "mps2-an386",
        "Cortex-M4 (Armv7E-M) without an operating system, on an MPS2 AN386",
        emulator_says=NO_PEER,
    ),
    "cortex-m7": bare_metal(
        "cortex-m7",
        "mps2-an500",
        "Cortex-M7 (Armv7E-M) without an operating system, on an MPS2 AN500",
        emulator_says=NO_PEER,
    ),
    "cortex-m33": bare_metal(
        "cortex-m33",
        "mps2-an505",
        "Cortex-M33 (Armv8-M, secure state) without an operating system, on an MPS2 AN505",
        emulator_says=NO_PEER,
    ),
    "cortex-m55": bare_metal(
        "cortex-m55",
        "mps3-an547",
        "Cortex-M55 (Armv8.1-M, secure state) without an operating system, on an MPS3 AN547",
        emulator_says=NO_PEER,
    ),
    "cortex-a15": bare_metal(
        "cortex-a15",
        "virt",
        "Cortex-A15 (Armv7-A, Arm state) without an operating system, on qemu's virt board",
    ),
}


def presets_in_roots():
    """The presets that run in a root, not here, each with its root."""
    return [
        (preset, row.root)
        for name, row in TARGETS.items()
        if row.root is not None
        for preset, _ in preset_names(name, row)
    ]


def preset_names(name, row):
    """The presets of a target, with the compiler each builds with: the
    target's name for GCC, or for the one compiler that builds it."""
    alone = len(row.compilers) == 1
    return [
        (name if compiler == "gcc" or alone else f"{compiler}-{name}", compiler)
        for compiler in row.compilers
    ]


def rooted(release):
    """The targets whose presets run in the root of `release`, by name."""
    return {name: row for name, row in TARGETS.items() if row.root == release}


# Targets qemu-user cannot run here, with the reason.
UNSUPPORTED = {
    "x32": "both the kernel and qemu refuse its programs "
    '("Invalid ELF image for this architecture")',
}


def check_rows():
    """No host name is claimed by two rows, every compiler and error a row
    names is one, a row without an operating system has its core, board
    and words for a failed write, and what a row's ABI facts match with is
    a regular expression (targets.py checks the images the rows name); the
    columns themselves are Row's fields."""
    problems = []
    claimed = {}
    for name, row in TARGETS.items():
        for host in row.hosts:
            key = (row.system, host)
            if key in claimed:
                problems.append(f"targets {claimed[key]} and {name} both claim host {host}")
            claimed[key] = name
    for name, row in TARGETS.items():
        if row.system == "Generic":
            missing = [column for column in BARE_METAL_COLUMNS if getattr(row, column) is None]
            if missing:
                problems.append(f"target {name} has no {', '.join(missing)}")
        for compiler in row.compilers:
            if compiler not in COMPILERS:
                problems.append(f"target {name}: unknown compiler {compiler}")
        for name_of_error in row.strerror:
            if not hasattr(errno, name_of_error):
                problems.append(f"target {name}: strerror names no error {name_of_error}")
        for column in ("multiplies", "adds") if row.abi else ():
            try:
                re.compile(getattr(row.abi, column))
            except re.error as error:
                problems.append(f"target {name}: {column} is no regular expression: {error}")
    return problems


def same_triple(ours, theirs):
    """Whether two triples name one target: Clang spells the vendor out
    (aarch64-unknown-linux-gnu) where Debian's GCC leaves it out."""

    def plain(triple):
        parts = (triple or "").split("-")
        if len(parts) == 4 and parts[1] in ("unknown", "pc"):
            del parts[1]
        return parts

    return bool(ours and theirs) and plain(ours) == plain(theirs)


# What configure says where a toolchain file spells its processor otherwise
# than the row its triple finds: CMAKE_SYSTEM_PROCESSOR is the file's own
# label, and the triple is what the compiler builds for.
SAYS_SPELLING = (
    "vornak: the toolchain file calls the processor {processor}, and its compiler builds "
    "for {triple}: the suite tests it as target {name}, which calls it {theirs}"
)


def find_row(name, triple, system, processor):
    """The row of the build that configure describes: by the name its
    toolchain file gives, else by its compiler's triple (where two rows
    share one, the one whose processor is named, else the one that asks for
    no other ABI); else, for a native build, by the system and the name the
    host gives its processor. Returns the row's name (None where the table
    has none), a complaint where the build and the table disagree, and a
    line to say where the toolchain file spells the processor otherwise."""
    if name or triple:
        names = [
            n
            for n, row in TARGETS.items()
            if n == name or (not name and same_triple(row.triple, triple))
        ]
        for narrower in (
            lambda n: TARGETS[n].processor == processor,
            lambda n: not TARGETS[n].flags,
        ):
            if len(names) > 1:
                names = [n for n in names if narrower(n)] or names
        if len(names) > 1:
            return (
                None,
                (
                    f"rows {', '.join(names)} all build with {triple}: name the one this program "
                    "is for, with set(vornak_target NAME) in the toolchain file (VORNAK_TARGET "
                    "by hand)"
                ),
                "",
            )
        if not names:
            return None, None, ""
        row = TARGETS[names[0]]
        if system and row.system != system:
            return (
                None,
                (
                    f"target {names[0]} is for {row.system}, but the toolchain file says "
                    f"{system} (CMAKE_SYSTEM_NAME): name the system its compiler builds for"
                ),
                "",
            )
        said = ""
        if processor and processor != row.processor:
            said = SAYS_SPELLING.format(
                processor=processor, triple=triple, name=names[0], theirs=row.processor
            )
        return names[0], None, said
    names = [n for n, row in TARGETS.items() if row.system == system and processor in row.hosts]
    return (names[0] if len(names) == 1 else None), None, ""


def rowless(system, processor, triple):
    """The row of a build the table has none for: a host's own, or a cross
    build a porter's toolchain file describes (its emulator, in
    CMAKE_CROSSCOMPILING_EMULATOR, runs the programs). It has no ABI facts:
    the probe takes them from the program's debug information, gdb and the
    control functions, as it does wherever gdb knows the processor."""
    return Row(
        system=system,
        processor=processor,
        triple=triple or None,
        emulator=None,
        reached="qemu-user" if triple else "native",
        what=f"{system} on {processor}, "
        + (f"built with {triple}, a target" if triple else "a host")
        + " without a row",
        packages=(),
        compilers=(),
    )
