"""The toolchain file of each cross target, cmake/TRIPLE.cmake (or one of
its own where the row names one), made from the target's row."""

from vornak_suite.launchers import registry


def toolchain_path(row):
    """The toolchain file of a cross target, from the source folder: one per
    triple, or per ABI or core where the row names its own."""
    return f"cmake/{row.toolchain or row.triple}.cmake"


def toolchain(name, row):
    """The toolchain file of a cross target, as its row makes it."""
    if "gcc" in row.compilers:
        builders = f"Debian's {row.packages[0]}"
        if "clang" in row.compilers:
            builders += " or Clang"
    else:
        builders = f"Debian's Clang with {row.packages[0]}"
    launcher = registry.of(row)
    lines = [
        f"# {row.what}: {builders} builds it,",
        f"# and {launcher.runs_them.format(**row.words())}:",
        f"#   cmake -S . -B build-{name} -DCMAKE_TOOLCHAIN_FILE={toolchain_path(row)}",
        "# Made by tests/targets.py from the target's row: change the row, not this.",
        f"set(CMAKE_SYSTEM_NAME {row.system})",
        f"set(CMAKE_SYSTEM_PROCESSOR {row.processor})",
        f"set(vornak_target {name})",
        f"set(vornak_triple {row.triple})",
        *launcher.toolchain_lines(row),
    ]
    return "\n".join(lines) + "\n"
