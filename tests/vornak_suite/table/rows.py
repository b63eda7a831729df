"""The one list of targets vornak is built and proven on: the rows alone.
targets.py makes from them the presets, the toolchain files
(cmake/TRIPLE.cmake) and the tables of docs/; configurations.py holds the
native configurations beside them. Each row is a target, named as its
presets are, with these columns:

- system, processor: CMake's names, which configure must agree with
  ("Generic" is no operating system at all)
- hosts (optional): the names `uname -m` gives a machine whose native build
  is this target; each name belongs to one row at most
- triple: Debian's name for the cross toolchain (None for the native build)
- toolchain, flags (optional): for an ABI or a core that shares its triple
  with another, its own toolchain file's name under cmake/, and the flags
  that choose the ABI
- emulator: what runs the cross build's programs (qemu-user's for the
  target, Wine, Node, or qemu-system on a board, ready for the program
  after -kernel); its launcher says what the toolchain file adds
- reached: the key of the registry of launchers (launchers.py): how a cross
  build's programs are reached, or "native" for a row no cross build has
- what: the target in words, for docs/targets.md
- packages: the Debian packages that build it; its launcher adds those
  that run it
- compilers: which of gcc and clang build it, one left out having its
  reason in `not_built`; a target one compiler builds has one preset
- keeps_facts (optional): why the row keeps the ABI facts below, which
  only a row where the probe's way without them is wrong has:
  - args, return_address: where the routine's operands and its return
    address are at its first instruction, as gdb expressions over
    registers and memory (the operands are also written there)
  - result: where the routine's result is at that return address
  - multiplies, adds: regular expressions over gdb's disassembly for the
    instructions that multiply (outright, shifted, scaled or by a library
    call) and those that add; each must flag every control function and
    nothing of the routine's
- root (optional): a root of tests/vornak_suite/images/images.py whose release's packages
  build the target, where this host's release has none (Debian unstable's
  cross compilers): `root.py RELEASE --compilers` runs its presets there,
  under that release's qemu-user and gdb-multiarch, and nothing here does
- stub_steps (optional): True where gdb's own step over the entry
  breakpoint goes astray (MIPS R6's compact branches), so the stub steps it
- not_applicable (optional): what cannot be made or checked there, and why:
  a group's name, or a feature of a case's start ("standard output:
  closed", "signal dispositions", "file-size limit", "system-call trace",
  "locale"); such a case is "n/a", never a pass or a skip
- strerror (optional): the target C library's words for an error, by its
  errno name, where they are not this machine's

A target without an operating system (system Generic) is one core on a
board that qemu-system models, with three columns more:

- cpu, board: the core (-mcpu and qemu's -cpu) and the board (qemu's
  machine, and cmake/baremetal/BOARD.ld); its toolchain file is
  cmake/baremetal/NAME.cmake, since one triple builds for them all
- write_failure: the program's words for every failed write, where the
  platform hands it no error number
- emulator_says (optional): the lines the emulator writes to its standard
  error before the program starts, which are not the program's
"""

import errno
import re


# The compilers a row may name; each has its hidden piece, compiler-NAME, in
# cmake/preset-pieces.json.
COMPILERS = ("gcc", "clang")

# A row's ABI facts: where the probe finds the routine's operands, return
# address and result, and which instructions multiply and add. A row
# without them is proven from the program's debug information, gdb's
# knowledge of the processor and the control functions; a row keeps them
# only where that way is wrong, and says why in keeps_facts.
FACTS = ("args", "return_address", "result", "multiplies", "adds")
OPTIONAL = (
    *"not_built not_applicable toolchain flags hosts strerror stub_steps keeps_facts root".split(),
    *FACTS,
)
COLUMNS = tuple("system processor triple emulator reached what packages compilers".split())


def withheld(row):
    """The row as a target without ABI facts would have it."""
    return {key: value for key, value in row.items() if key not in (*FACTS, "keeps_facts")}


# What a row without an operating system says besides.
BARE_METAL_COLUMNS = ("cpu", "board", "write_failure")

# The routine's operands are the caller's out registers until it saves a
# window, and its caller's return address is the call's own.
SPARC = {
    "keeps_facts": "gdb's `finish` from the routine's first instruction, before it saves "
    'a register window, says ""finish" not meaningful in the outermost frame"',
    "args": ("$o0", "$o1"),
    "return_address": "$o7 + 8",
    "result": "$o0",
    "multiplies": r"\t(mulx|[su]mul\w*|mulscc|sllx?)\s",
    "adds": r"\tadd\w*\s",
}
NOT_LINKED = "Clang's m68k back end fails to link (relocation truncated to fit: R_68K_GOT16)"
NO_BACK_END = "Debian's Clang has no back end for it"


def linux(triple, what, processor=None, emulator=None, **rest):
    """The row of a Linux target that Debian cross-builds with `triple` and
    qemu-user runs: its processor is the triple's first word and its
    emulator qemu's for that processor, unless the row says otherwise."""
    processor = processor or triple.split("-")[0]
    return {
        "system": "Linux",
        "processor": processor,
        "triple": triple,
        "emulator": emulator or f"qemu-{processor}",
        "reached": "qemu-user",
        "what": what,
        "packages": (f"g++-{triple}",),
        "compilers": ("gcc", "clang"),
        **rest,
    }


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
    return {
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
        **rest,
    }


TARGETS = {
    "x86_64": {
        "system": "Linux",
        "processor": "x86_64",
        "hosts": ("x86_64", "amd64"),
        "triple": None,
        "emulator": None,
        "reached": "native",
        "what": "64-bit x86 Linux, the native build",
        "packages": (),
        "compilers": ("gcc", "clang"),
        "keeps_facts": "the sanitizers' build, by Clang with AddressSanitizer, describes n at "
        "no instruction of the routine; a porter's build of this host without a row (the "
        "hosts group) shows the way without the facts here",
        "args": ("$rdi", "$rsi"),
        "return_address": "*(unsigned long long *)$rsp",
        "result": "$eax",
        "multiplies": r"\t(i?mul|sal|shl)\w*\s|\tlea\w*\s.*,[248]\)",
        "adds": r"\t(add|lea)\w*\s",
    },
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
        "sparc64-linux-gnu", "64-bit SPARC Linux (register windows)", hosts=("sparc64",), **SPARC
    ),
    "sparc32": linux(
        "sparc64-linux-gnu",
        "32-bit SPARC Linux (v8+, register windows)",
        processor="sparc",
        emulator="qemu-sparc32plus",
        toolchain="sparc-linux-gnu",
        flags=("-m32",),
        packages=("g++-multilib-sparc64-linux-gnu",),
        **SPARC,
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
    "windows": {
        "system": "Windows",
        "processor": "x86_64",
        "triple": "x86_64-w64-mingw32",
        "emulator": "wine",
        "reached": "wine",
        "what": "64-bit Windows, run under Wine",
        "packages": ("g++-mingw-w64-x86-64",),
        "compilers": ("gcc", "clang"),
    },
    "wasm32-wasi": {
        "system": "WASI",
        "processor": "wasm32",
        "triple": "wasm32-wasi",
        "emulator": "node",
        "reached": "node",
        "what": "WebAssembly (WASI preview 1), run under Node",
        # Clang 14's: the WebAssembly C++ libraries of other Clangs conflict
        # with these and with each other, and another Clang does not find
        # these headers, so Debian's default Clang alone builds it.
        "packages": (
            "wasi-libc",
            "libc++-14-dev-wasm32",
            "libc++abi-14-dev-wasm32",
            "libclang-rt-14-dev-wasm32",
            # wasm-ld, which Clang links with.
            "lld",
        ),
        "compilers": ("clang",),
        "not_built": {"gcc": "GCC has no WebAssembly back end"},
        "not_applicable": {
            "standard output: closed": "Node opens /dev/null on any of descriptors 0 to 2 "
            "that is closed before the program starts, so the program never meets one",
            "linkage": "a WebAssembly module has no ELF headers and no loader to need",
            "locale": "wasi-libc reads no locale files: under any name it writes numbers as "
            "the C locale does",
            "debug information": "the WebAssembly probe reads none: a function's parameters "
            "are its first locals, by WebAssembly's own rules",
        },
        # wasi-libc's words are musl's.
        "strerror": {"EIO": "I/O error"},
    },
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
        (preset, row["root"])
        for name, row in TARGETS.items()
        if "root" in row
        for preset, _ in preset_names(name, row)
    ]


def preset_names(name, row):
    """The presets of a target, with the compiler each builds with: the
    target's name for GCC, or for the one compiler that builds it."""
    alone = len(row["compilers"]) == 1
    return [
        (name if compiler == "gcc" or alone else f"{compiler}-{name}", compiler)
        for compiler in row["compilers"]
    ]


def rooted(release):
    """The targets whose presets run in the root of `release`, by name."""
    return {name: row for name, row in TARGETS.items() if row.get("root") == release}


# Targets qemu-user cannot run here, with the reason.
UNSUPPORTED = {
    "x32": "both the kernel and qemu refuse its programs "
    '("Invalid ELF image for this architecture")',
}


def check_rows():
    """Every row has every column, and nothing it should not, and no host name
    is claimed by two rows (targets.py checks the images the rows name)."""
    problems = []
    claimed = {}
    for name, row in TARGETS.items():
        for host in row.get("hosts", ()):
            key = (row["system"], host)
            if key in claimed:
                problems.append(f"targets {claimed[key]} and {name} both claim host {host}")
            claimed[key] = name
    for name, row in TARGETS.items():
        missing = [column for column in COLUMNS if column not in row]
        optional = OPTIONAL
        if row.get("system") == "Generic":
            missing += [column for column in BARE_METAL_COLUMNS if column not in row]
            optional += (*BARE_METAL_COLUMNS, "emulator_says")
        unknown = [column for column in row if column not in (*COLUMNS, *optional)]
        if missing:
            problems.append(f"target {name} has no {', '.join(missing)}")
        if unknown:
            problems.append(f"target {name} has unknown columns {', '.join(unknown)}")
        for compiler in row.get("compilers", ()):
            if compiler not in COMPILERS:
                problems.append(f"target {name}: unknown compiler {compiler}")
        for name_of_error in row.get("strerror", {}):
            if not hasattr(errno, name_of_error):
                problems.append(f"target {name}: strerror names no error {name_of_error}")
        facts = [column for column in FACTS if column in row]
        if facts and len(facts) != len(FACTS):
            problems.append(f"target {name} has some ABI facts and not others: {facts}")
        if bool(facts) != ("keeps_facts" in row):
            problems.append(
                f"target {name}: ABI facts and keeps_facts, why the row needs them, go together"
            )
        for column in ("multiplies", "adds"):
            if column not in row:
                continue
            try:
                re.compile(row.get(column, ""))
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
            if n == name or (not name and same_triple(row["triple"], triple))
        ]
        for narrower in (
            lambda n: TARGETS[n]["processor"] == processor,
            lambda n: not TARGETS[n].get("flags"),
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
        if system and row["system"] != system:
            return (
                None,
                (
                    f"target {names[0]} is for {row['system']}, but the toolchain file says "
                    f"{system} (CMAKE_SYSTEM_NAME): name the system its compiler builds for"
                ),
                "",
            )
        said = ""
        if processor and processor != row["processor"]:
            said = SAYS_SPELLING.format(
                processor=processor, triple=triple, name=names[0], theirs=row["processor"]
            )
        return names[0], None, said
    names = [
        n
        for n, row in TARGETS.items()
        if row["system"] == system and processor in row.get("hosts", ())
    ]
    return (names[0] if len(names) == 1 else None), None, ""


def rowless(system, processor, triple):
    """The row of a build the table has none for: a host's own, or a cross
    build a porter's toolchain file describes (its emulator, in
    CMAKE_CROSSCOMPILING_EMULATOR, runs the programs). It has no ABI facts:
    the probe takes them from the program's debug information, gdb and the
    control functions, as it does wherever gdb knows the processor."""
    return {
        "system": system,
        "processor": processor,
        "triple": triple or None,
        "emulator": None,
        "reached": "qemu-user" if triple else "native",
        "what": f"{system} on {processor}, "
        + (f"built with {triple}, a target" if triple else "a host")
        + " without a row",
        "packages": (),
        "compilers": (),
    }
