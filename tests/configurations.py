"""The native configurations CI runs beside the target table: compilers,
levels, standards, the sanitizers, and every other compiler version Debian
ships for this machine; each becomes a preset of its own (targets.py)."""

# The native configurations CI runs beside the targets: preset, compiler,
# build type, what else, and what it is for.
NATIVE = [
    (
        "default",
        "gcc",
        "Release",
        {},
        "GCC, Release (-O3): the README's build, with warnings as errors",
    ),
    ("clang", "clang", "Release", {}, "Clang, Release (-O3)"),
    ("gcc-O2", "gcc", "Release", {"CMAKE_CXX_FLAGS_RELEASE": "-O2"}, "GCC at -O2"),
    ("clang-O2", "clang", "Release", {"CMAKE_CXX_FLAGS_RELEASE": "-O2"}, "Clang at -O2"),
    (
        "gcc-cxx23",
        "gcc",
        "Release",
        {"CMAKE_CXX_STANDARD": "23"},
        "GCC with the newest standard it knows",
    ),
    (
        "clang-cxx23",
        "clang",
        "Release",
        {"CMAKE_CXX_STANDARD": "23"},
        "Clang with the newest standard it knows",
    ),
    (
        "sanitizers",
        "clang",
        "RelWithDebInfo",
        {"VORNAK_SANITIZE": "ON"},
        "Clang with AddressSanitizer and UndefinedBehaviorSanitizer",
    ),
]
# Every other version of each compiler that Debian ships for this machine,
# each in a native preset of its own: the preset, the compiler, its command
# and the package that brings it.
VERSIONS = [
    ("gcc-11", "gcc", "g++-11", "g++-11"),
    ("clang-13", "clang", "clang++-13", "clang-13"),
    ("clang-15", "clang", "clang++-15", "clang-15"),
    ("clang-16", "clang", "clang++-16", "clang-16"),
]
NATIVE += [
    (
        preset,
        compiler,
        "Release",
        {"CMAKE_CXX_COMPILER": command},
        f"{command}, Release (-O3): a compiler release beside the default",
    )
    for preset, compiler, command, _ in VERSIONS
]
# Compilers for other targets of the same processors, installed beside the
# cross compilers as developers often have them, so that the Clang presets
# show that none of them changes what Clang builds with.
BESIDE = ("gcc-riscv64-unknown-elf", "gcc-arm-none-eabi")
