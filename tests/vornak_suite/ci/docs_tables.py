"""The tables of docs/ made from the target table: the targets and what
the suite proves of each in docs/targets.md, the presets in
docs/presets-and-ci.md, each between the markers of its section."""

from vornak_suite.launchers import registry
from vornak_suite.launchers.registry import row_packages
from vornak_suite.table.configurations import NATIVE
from vornak_suite.table.rows import TARGETS, UNSUPPORTED, preset_names
from .presets import BOARDS, SOURCES, SOURCES_WHAT
from .toolchains import toolchain_path


def proven(row, notes):
    """What the suite proves of `row`; what cannot apply there is a note of
    `notes`, numbered once for every row that shares it."""
    text = registry.of(row).proves.format(**row.words())
    cannot = tuple(row.not_applicable.items())
    if cannot:
        notes.setdefault(cannot, len(notes) + 1)
        text += f"; not applicable: see note {notes[cannot]}"
    return text


def readme_targets():
    lines = [
        "| target | what | toolchain file | Debian packages | compilers | proven |",
        "|---|---|---|---|---|---|",
    ]
    notes = {}
    for name, row in TARGETS.items():
        packages_text = " ".join(f"`{package}`" for package in row_packages(row))
        if row.root is not None:
            packages_text += f", in Debian's {row.root} root (`tests/root.py {row.root}`)"
        compilers = (
            ", ".join(f"`{preset}`" for preset, _ in preset_names(name, row))
            if row.triple
            else "`default`, `clang` and the native presets of [presets](presets-and-ci.md)"
        )
        left_out = "; ".join(
            f"no {compiler}: {reason}" for compiler, reason in row.not_built.items()
        )
        if left_out:
            compilers += f" ({left_out})"
        toolchain = f"`{toolchain_path(row)}`" if row.triple else "none: the host's own"
        lines.append(
            f"| {name} | {row.what} | {toolchain} | {packages_text or 'none'} | {compilers} "
            f"| {proven(row, notes)} |"
        )
    lines += ["", "Not applicable, and why:", ""]
    for cannot, number in notes.items():
        lines.append(f"{number}. " + "; ".join(f"{what} ({reason})" for what, reason in cannot))
    lines += [
        "",
        "Every target but these is proven without ABI facts: the probe reads the routine's "
        "operands by name from the debug information of a twin of the program (whose own "
        "functions the machine-code group shows are the program's, byte for byte), its "
        "returns where gdb, which knows how the processor returns an int, reads them, and "
        "learns which instructions multiply and add from the control functions. These rows "
        "keep their facts, and why:",
        "",
    ]
    lines += [f"- {name}: {row.abi.why}" for name, row in TARGETS.items() if row.abi is not None]
    lines += ["", "Not runnable here:", ""]
    lines += [f"- {name}: {reason}" for name, reason in UNSUPPORTED.items()]
    return "\n".join(lines) + "\n"


def readme_presets():
    lines = ["| preset | configuration |", "|---|---|"]
    for native in NATIVE:
        lines.append(f"| `{native.preset}` | {native.what} |")
        if native.preset == "default":
            lines.append(f"| `{SOURCES}` | {SOURCES_WHAT} |")
    lines.append(
        "| `TARGET`, `clang-TARGET` | each target of [targets.md](targets.md), with GCC or Clang; "
        "`TARGET` alone where one compiler builds it |"
    )
    lines.append(
        "| " + ", ".join(f"`board-{name}`" for name in BOARDS) + " | the target built with "
        "GCC, and its whole suite run on a board this build makes from Debian's packages and "
        "boots under qemu-system, reached through ssh and gdbserver |"
    )
    return "\n".join(lines) + "\n"


def with_section(text, marker, body):
    begin, end = f"<!-- {marker}: made by tests/targets.py -->\n", f"<!-- end {marker} -->"
    start, stop = text.index(begin) + len(begin), text.index(end)
    return text[:start] + body + text[stop:]
