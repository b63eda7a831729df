"""The control functions (controls.cpp) that teach the probe, per build,
which instructions multiply and which add: their kinds and their names."""

import os
import re

# The kinds of control function, by the start of their names: controls.cpp
# says what each kind does.
KINDS = ("control", "adding", "moving", "calling")
CONTROLS = rf"^({'|'.join(KINDS)})_"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "controls.cpp")


def names():
    """The control functions controls.cpp defines, by name."""
    with open(SOURCE, encoding="utf-8") as source:
        return set(re.findall(rf"^int ((?:{'|'.join(KINDS)})_\w+)\(", source.read(), re.M))
