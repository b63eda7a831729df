"""The CI engine's workflow, .github/workflows/ci.yml, filled in from
workflow.yml.in beside this module with the presets, machines and roots of
the tables.

Each job is a step of .ci/ with the arguments .ci/run gives it, in a Debian
bookworm container (with git, which the machines and roots clone the
project with); those that boot images, privileged, and those that make
namespaces alone, allowed to.
Each job uploads its reports and logs; the last gathers them into
build-ci/summary.json and its table.
"""

import json
import os
import string

from vornak_suite.images import images
from .presets import host_presets, way_of

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workflow.yml.in")

# The presets .ci/run builds twice to show the builds reproducible.
REPRODUCED = ("default", "aarch64")


class Filled(string.Template):
    """A template whose places are @name@, as CMake's configure_file has
    them: the workflow's own ${{ ... }} is the CI engine's to fill, and an
    @ not closing a name, as in actions/checkout@v4, stays as it is, so
    nothing in the text needs escaping."""

    pattern = r"""
    @(?:
      (?P<named>[a-z_]+)@
      | (?P<braced>(?!))
      | (?P<escaped>(?!))
      | (?P<invalid>(?!))
    )
    """


def workflow():
    """The CI engine's workflow, from the tables."""
    here = host_presets()
    with open(TEMPLATE, encoding="utf-8") as template:
        text = Filled(template.read())
    boards = [preset for preset in here if preset.startswith("board-")]
    namespaced = [p for p in here if p not in boards and way_of(p).namespaced]
    return text.substitute(
        presets=json.dumps([p for p in here if p not in boards and p not in namespaced]),
        boards=json.dumps(boards),
        namespaced=json.dumps(namespaced),
        machines=json.dumps(list(images.of_kind("machine"))),
        releases=json.dumps(list(images.of_kind("root"))),
        reproduced=" ".join(REPRODUCED),
        reproducible="\n".join(
            f"      - run: bash .ci/reproducible {preset}" for preset in REPRODUCED
        ),
        preset_words=" ".join(here),
    )
