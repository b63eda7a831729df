"""The native configurations CI runs beside the target table: compilers,
levels, standards, the sanitizers, and every other compiler version Debian
ships for this machine; each becomes a preset of its own (ci/presets.py)."""

from typing import NamedTuple


class Native(NamedTuple):
    """A native configuration: its preset, its compiler, its build type, the
    cache variables it sets besides, what it is for, and the Debian packages
    it needs beyond the compilers'."""

    preset: str
    compiler: str
    build_type: str
    variables: dict
    what: str
    packages: tuple = ()


class Version(NamedTuple):
    """Another version of a compiler: its preset, the compiler, its command
    and the package that brings it."""

    preset: str
    compiler: str
    command: str
    package: str


# The native configurations CI runs beside the targets.
NATIVE = [
    Native(
        "default",
        "gcc",
        "Release",
        {},
        "GCC, Release (-O3), with warnings as errors: the README's configuration as CI builds it",
    ),
    Native("clang", "clang", "Release", {}, "Clang, Release (-O3)"),
    Native("gcc-O2", "gcc", "Release", {"CMAKE_CXX_FLAGS_RELEASE": "-O2"}, "GCC at -O2"),
    Native("clang-O2", "clang", "Release", {"CMAKE_CXX_FLAGS_RELEASE": "-O2"}, "Clang at -O2"),
    Native(
        "gcc-cxx23",
        "gcc",
        "Release",
        {"CMAKE_CXX_STANDARD": "23"},
        "GCC with the newest standard it knows",
    ),
    Native(
        "clang-cxx23",
        "clang",
        "Release",
        {"CMAKE_CXX_STANDARD": "23"},
        "Clang with the newest standard it knows",
    ),
    Native(
        "sanitizers",
        "clang",
        "RelWithDebInfo",
        {"VORNAK_SANITIZE": "ON"},
        "Clang with AddressSanitizer and UndefinedBehaviorSanitizer",
    ),
    Native(
        "libcxx",
        "clang",
        "Release",
        {"CMAKE_CXX_FLAGS": "-stdlib=libc++"},
        "Clang with LLVM's C++ library, libc++, in place of GCC's",
        ("libc++-dev", "libc++abi-dev"),
    ),
]
# Every other version of each compiler that Debian ships for this machine,
# each in a native preset of its own.
VERSIONS = [
    Version("gcc-11", "gcc", "g++-11", "g++-11"),
    Version("clang-13", "clang", "clang++-13", "clang-13"),
    Version("clang-15", "clang", "clang++-15", "clang-15"),
    Version("clang-16", "clang", "clang++-16", "clang-16"),
]
NATIVE += [
    Native(
        version.preset,
        version.compiler,
        "Release",
        {"CMAKE_CXX_COMPILER": version.command},
        f"{version.command}, Release (-O3): a compiler release beside the default",
    )
    for version in VERSIONS
]
# Compilers for other targets of the same processors, installed beside the
# cross compilers as developers often have them, so that the Clang presets
# show that none of them changes what Clang builds with.
BESIDE = ("gcc-riscv64-unknown-elf", "gcc-arm-none-eabi")
