"""The Debian packages the presets need: every one a target built here
needs, or those of the presets named, beyond CI's base tools."""

from vornak_suite.images import images
from vornak_suite.launchers.registry import row_packages
from vornak_suite.table import porters
from vornak_suite.table.configurations import BESIDE, NATIVE, VERSIONS
from vornak_suite.table.rows import TARGETS, preset_names
from .presets import BOARDS, SOURCES

# What the host needs for the boards is the image table's too.
BOARD_PACKAGES = tuple(images.host_packages("board"))


def packages():
    """Every Debian package the targets and the compiler versions need, in a
    stable order."""
    needed = [version.package for version in VERSIONS] + list(BESIDE) + list(BOARD_PACKAGES)
    needed += [package for native in NATIVE for package in native.packages]
    for row in TARGETS.values():
        if row.root is None:
            needed += [package for package in row_packages(row) if package not in needed]
    return needed


def preset_packages(preset):
    """The Debian packages one workflow preset needs beyond CI's base tools."""
    if preset == SOURCES:
        # The page of CI's results is checked with tidy.
        return [*porters.packages(), "tidy"]
    for native in NATIVE:
        if native.preset == preset:
            versions = [v.package for v in VERSIONS if v.preset == preset]
            return [*versions, *native.packages]
    for name, row in TARGETS.items():
        if row.root is not None:
            continue
        if preset == f"board-{name}" and name in BOARDS:
            return [*row_packages(row), *BOARD_PACKAGES]
        if preset in (built for built, _ in preset_names(name, row)):
            return [*row_packages(row), *BESIDE]
    raise KeyError(f"{preset} is no workflow preset this host runs")
